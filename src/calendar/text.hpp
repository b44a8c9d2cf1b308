// The calendar's short names for the Unicode text rules (White_Space trimming, full case
// mappings, lengths in scalar values), plus splitting at white space. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/unicode.hpp"

namespace kesa::calendar {

inline std::string_view trim_ws(std::string_view text) {
    return unicode::trim_white_space(text);
}
inline bool is_blank(std::string_view text) {
    return trim_ws(text).empty();
}
inline std::string to_lower(std::string_view text) {
    return unicode::to_lower(text);
}
inline std::string to_upper(std::string_view text) {
    return unicode::to_upper(text);
}
inline size_t char_count(std::string_view text) {
    return unicode::count_scalars(text);
}
inline std::string first_chars(std::string_view text, size_t n) {
    return std::string(unicode::truncate_scalars(text, n));
}
inline std::u32string to_u32(std::string_view text) {
    return unicode::decode_utf8(text);
}
inline std::string from_u32(std::u32string_view text) {
    return unicode::encode_utf8(text);
}

// Pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string> split_ws(std::string_view text);

}  // namespace kesa::calendar
