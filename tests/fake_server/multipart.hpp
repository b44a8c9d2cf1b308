// A reader of multipart/form-data bodies, for endpoints of the fake server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesa::test {

struct MultipartPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

// The boundary parameter of a Content-Type value.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// The parts in order; nullopt when the body is not well formed.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body,
                                                          std::string_view boundary);

}  // namespace kesa::test
