// Page permissions: which of the shell's own page operations (as opposed to the program's
// commands, which are never checked here) the page may call, from which window, and which URLs
// it may hand to the URL opener.
//
// Immutable after construction; safe to read from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kesa::config {

// Operation names as the page's bridge sends them: "<area>|<operation>".
namespace ops {
inline constexpr std::string_view kAppName = "app|name";
inline constexpr std::string_view kAppVersion = "app|version";
inline constexpr std::string_view kAppIdentifier = "app|identifier";
inline constexpr std::string_view kEventListen = "event|listen";
inline constexpr std::string_view kEventUnlisten = "event|unlisten";
inline constexpr std::string_view kEventEmit = "event|emit";
inline constexpr std::string_view kDialogMessage = "dialog|message";
inline constexpr std::string_view kDialogOpen = "dialog|open";
inline constexpr std::string_view kDialogSave = "dialog|save";
inline constexpr std::string_view kOpenUrl = "opener|open_url";
}  // namespace ops

struct Grant {
    bool local_only = true;      // only pages served from the application's own content
    std::string window_pattern;  // exact label
};

struct PagePermissions {
    std::vector<std::pair<std::string, Grant>> granted;
    std::vector<std::string> url_allow;  // glob patterns, "*" = any sequence
    std::vector<std::string> url_deny;

    // Success when the operation is granted for a call from this window and context;
    // otherwise "Command {name} not allowed by ACL".
    std::expected<void, Error> check(std::string_view operation, std::string_view window_label,
                                     bool local_page) const;
    // Success when the URL matches an allow pattern and no deny pattern; otherwise
    // "Not allowed to open url {url}".
    std::expected<void, Error> check_url(std::string_view url) const;
};

PagePermissions default_page_permissions();

// Glob match where "*" matches any sequence of characters (also empty) and everything else
// matches itself exactly.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kesa::config
