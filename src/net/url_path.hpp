// Checks and encodings for values that go into request URLs and headers.
#pragma once

#include <string>
#include <string_view>

namespace kesa::net {

// Percent-encodes one path segment; only RFC 3986 unreserved characters stay as they are.
std::string encode_path_segment(std::string_view segment);
// An identifier that may form one path segment: 1 to 256 bytes, no control characters, not
// "." or "..".
bool is_path_id(std::string_view id);
// 64 hexadecimal digits (either case; content hashes are compared exactly elsewhere).
bool is_hex_digest(std::string_view text);

}  // namespace kesa::net
