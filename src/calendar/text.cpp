/*
 * Splits text at Unicode White_Space: the text is decoded to scalar values, gathered piece by
 * piece and encoded back to UTF-8.
 */
#include "calendar/text.hpp"

namespace kesa::calendar {

std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> out;
    std::u32string current;
    for (char32_t c : unicode::decode_utf8(text)) {
        if (unicode::is_white_space(c)) {
            if (!current.empty())
                out.push_back(unicode::encode_utf8(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no white space behind it.
    if (!current.empty())
        out.push_back(unicode::encode_utf8(current));
    return out;
}

}  // namespace kesa::calendar
