// Percent-encoding of bytes: what the audio file names and the notes export's link targets
// share.
//
// Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kesa {

// The text with every byte for which keep(byte) is false written as '%' and two upper-case
// hexadecimal digits; kept bytes stay as they are.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace kesa
