// Answering a request of the web view for the application's own origin from the asset store:
// which file answers a path, its content type, and the security policy sent with a page.
//
// Pure functions over a read-only store; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_store.hpp"
#include "util/error.hpp"

namespace kesa::config {

struct AssetResponse {
    std::string key;  // the key of the file that answered
    std::string body;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // pages only
};

// The file for a request path (query and fragment allowed). Every path gets a file: a name that
// is not in the store falls back to "{path}.html", "{path}/index.html" and finally the page.
// Fails only when even "/index.html" is missing.
std::expected<AssetResponse, Error> serve_asset(const AssetStore& store, std::string_view policy,
                                                std::string_view request_path);

// Percent-decoding; sequences that do not form valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The content type for a file: by extension for html, js and css, else by content, else by
// extension, else "text/html" (or "application/octet-stream" without an extension or for "bin").
std::string content_type_for(std::string_view path, std::string_view content);

// The policy served with a page: the configured directives, with script-src gaining 'self' and
// the given hash sources when there are any.
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace kesa::config
