/*
 * Maps a request path to a stored file and works out what is sent along with it. serve_asset
 * strips and decodes the path, then probes the store with a fixed series of keys until one yields
 * a body. The key that answered, not the requested path, decides the content type and whether a
 * policy is attached, so both are worked out after the lookup. Nothing here keeps state between
 * calls.
 */
#include "config/asset_response.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "util/json.hpp"

namespace kesa::config {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The extension of the last path segment, lower-cased; nothing when it has no dot.
std::optional<std::string> extension_of(std::string_view path) {
    // Cutting at the last slash first keeps a dot in a directory out of it: "/v1.2/readme" has no
    // extension, while "a." has an empty one, which is not the same as none.
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    return lower(name.substr(dot + 1));
}

std::optional<std::string> sniff(std::string_view c) {
    auto starts = [&](std::string_view magic) { return c.substr(0, magic.size()) == magic; };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes; as a plain C string this magic would be empty and match
    // any content.
    if (starts("\x00\x01\x00\x00\x00"sv))
        return "application/font-sfnt";
    if (starts("OTTO"sv))
        return "application/font-sfnt";
    if (starts("wOFF"sv))
        return "application/font-woff";
    if (starts("wOF2"sv))
        return "application/font-woff";
    // RIFF is a container for several formats, so bytes 8 to 11 decide; the size test comes first
    // because substr throws when 8 lies past the end.
    if (c.size() >= 12 && starts("RIFF"sv) && c.substr(8, 4) == "WAVE"sv)
        return "audio/x-wav";
    if (starts("\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts("\xff\xd8\xff"sv))
        return "image/jpeg";
    if (starts("GIF87a"sv) || starts("GIF89a"sv))
        return "image/gif";
    if (starts("\x00\x00\x01\x00"sv))
        return "image/x-icon";
    return std::nullopt;
}

std::optional<std::string> by_extension(const std::string& ext) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> known = {{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"ttf", "application/font-sfnt"},
        {"woff", "application/font-woff"},
        {"woff2", "application/font-woff"},
        {"wav", "audio/x-wav"},
        {"txt", "text/plain"},
    }};
    for (const auto& [e, type] : known)
        if (e == ext)
            return std::string(type);
    return std::nullopt;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape cut short or with a non-hex digit, such as "%4" or "%zz", is copied as it
        // stands. "%2F" gives 2 * 16 + 15 = 47, a slash.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // Cleaned once at the end, because one character may span several escapes: "%C3%A9" is valid
    // only as a pair.
    return sanitize_utf8(bytes);
}

std::string content_type_for(std::string_view path, std::string_view content) {
    std::optional<std::string> ext = extension_of(path);
    // These go before the sniffing, so content that happens to begin like an image cannot change
    // them; each needs its row in by_extension for the dereference to hold.
    if (ext && (*ext == "html" || *ext == "js" || *ext == "css"))
        return *by_extension(*ext);
    if (auto sniffed = sniff(content))
        return *sniffed;
    if (!ext || *ext == "bin")
        return "application/octet-stream";
    if (auto known = by_extension(*ext))
        return *known;
    return "text/html";
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
    std::vector<std::string> directives;
    size_t pos = 0;
    // pos may equal the size, which gives one last empty piece that is dropped; end + 1 then
    // passes the size and ends the loop.
    while (pos <= policy.size()) {
        size_t end = policy.find(';', pos);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view d = policy.substr(pos, end - pos);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (!d.empty())
            directives.emplace_back(d);
        pos = end + 1;
    }
    if (!script_hashes.empty()) {
        // The trailing space keeps longer names such as "script-src-elem" from matching.
        auto it = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
            return d == "script-src" || d.starts_with("script-src ");
        });
        if (it == directives.end()) {
            directives.emplace_back("script-src");
            it = directives.end() - 1;
        }
        std::string& d = *it;
        if (d.find(" 'self'") == std::string::npos)
            d += " 'self'";
        for (const std::string& h : script_hashes) d += " " + h;
    }
    std::string out;
    for (const std::string& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d;
    }
    return out;
}

std::expected<AssetResponse, Error> serve_asset(const AssetStore& store, std::string_view policy,
                                                std::string_view request_path) {
    std::string_view raw = request_path;
    // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the file name.
    raw = raw.substr(0, raw.find('?'));
    raw = raw.substr(0, raw.find('#'));
    if (raw.ends_with('/'))
        raw.remove_suffix(1);
    std::string path = percent_decode_lossy(raw);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    std::string key = "/" + path;
    std::optional<std::string> body = store.get(key);
    // key changes only together with a new lookup, so after the loop it names the file that
    // answered. A stream that fails to decode counts as missing too, and the search moves on.
    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html".
    for (const std::string& candidate :
         {"/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
        if (body)
            break;
        body = store.get(candidate);
        key = candidate;
    }
    if (!body)
        return fail("asset not found: " + std::string(request_path));

    AssetResponse response;
    // The type follows the file that answered, so a screen's path that falls back to the
    // page is shown as a page rather than offered as a download.
    response.content_type = content_type_for(key, *body);
    if (key.ends_with(".html"))
        response.content_security_policy = page_policy(policy, store.csp_hashes(key));
    // Moved last, since the type and the hashes above still read key and body.
    response.key = std::move(key);
    response.body = std::move(*body);
    return response;
}

}  // namespace kesa::config
