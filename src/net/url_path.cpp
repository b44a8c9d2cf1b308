/*
 * Percent-encodes text for a URL path and tests identifiers and digests, byte by byte, with no
 * shared state and no dependence on the locale.
 */
#include "net/url_path.hpp"

#include <algorithm>

namespace kesa::net {

std::string encode_path_segment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte from 0x80 up still gives a table index of 0 to 15 after the shift:
    // 0xC3 becomes %C3.
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

bool is_path_id(std::string_view id) {
    // Dots pass through encode_path_segment unchanged, so "." and ".." have to be refused here or
    // they would act as relative path steps.
    if (id.empty() || id.size() > 256 || id == "." || id == "..")
        return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace kesa::net
