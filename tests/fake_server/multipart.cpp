/*
 * Splits a raw multipart/form-data body into its parts, keeping the data bytes as sent. The
 * boundary is taken from the Content-Type value first; the parser then alternates between header
 * lines, up to a blank one, and data, up to the next delimiter. A body that breaks this form
 * yields nullopt, not a partial list.
 */
#include "fake_server/multipart.hpp"

namespace kesa::test {

namespace {

std::optional<std::string> quoted_param(std::string_view line, std::string_view name) {
    std::string key = std::string(name) + "=\"";
    size_t at = 0;
    while ((at = line.find(key, at)) != std::string_view::npos) {
        // Requires the name to start a parameter: a search for name=" also hits inside
        // filename="a.txt", where the preceding character is 'e', and moves on.
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
            size_t start = at + key.size();
            size_t end = line.find('"', start);
            if (end == std::string_view::npos)
                return std::nullopt;
            return std::string(line.substr(start, end - start));
        }
        at += key.size();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto at = content_type.find("boundary=");
    if (at == std::string_view::npos)
        return std::nullopt;
    auto value = content_type.substr(at + 9);
    auto end = value.find(';');
    // Without a further parameter, end is npos and substr takes the rest.
    return std::string(value.substr(0, end));
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view body,
                                                          std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    std::vector<MultipartPart> parts;
    if (!body.starts_with(delimiter + "\r\n"))
        return std::nullopt;
    // For boundary abc the delimiter is --abc, so the first part's headers start at 7.
    size_t pos = delimiter.size() + 2;
    for (;;) {
        MultipartPart part;
        for (;;) {
            size_t eol = body.find("\r\n", pos);
            if (eol == std::string_view::npos)
                return std::nullopt;
            std::string_view line = body.substr(pos, eol - pos);
            pos = eol + 2;
            if (line.empty())
                break;
            if (line.starts_with("Content-Disposition: form-data;")) {
                auto name = quoted_param(line, "name");
                if (!name)
                    return std::nullopt;
                part.name = *name;
                // Stays nullopt for a plain field, which tells it from a file.
                part.file_name = quoted_param(line, "filename");
            } else if (line.starts_with("Content-Type: ")) {
                part.content_type = std::string(line.substr(14));
            }
        }
        // The line break before a delimiter belongs to the delimiter, so it is not counted as part
        // data.
        const std::string next = "\r\n" + delimiter;
        size_t end = body.find(next, pos);
        if (end == std::string_view::npos)
            return std::nullopt;
        part.data = std::string(body.substr(pos, end - pos));
        parts.push_back(std::move(part));
        pos = end + next.size();
        // Two dashes after the delimiter end the body, with or without a final line break;
        // anything after that is rejected.
        if (body.substr(pos) == "--\r\n" || body.substr(pos) == "--")
            return parts;
        if (body.substr(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
    }
}

}  // namespace kesa::test
