// The built-in configuration: the application's identity, its one main window, the content
// security policy, the default window icon, the page permissions and the embedded asset store.
//
// build_context assembles it once from constants; afterwards it is read-only and may be read
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_store.hpp"
#include "config/page_permissions.hpp"
#include "util/error.hpp"

namespace kesa::config {

struct SemanticVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};

struct AppIdentity {
    std::string product_name;
    std::string version;
    SemanticVersion semantic_version;
    std::string identifier;
    std::string package_name;
    std::string authors;
    std::string description;
};

struct WindowConfig {
    std::string label;
    std::string page;  // a path inside the application's own content
    std::string title;
    int width = 0;  // initial inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool center = true;
    bool skip_taskbar = false;
    bool file_drop_handled = true;
    bool zoom_hotkeys = false;
    bool accelerator_keys = true;
    bool autofill = true;
    bool link_previews = true;
    bool javascript = true;
    bool incognito = false;
};

struct Context {
    AppIdentity identity;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    // PNG bytes of the default window and tray icon; empty when there is none.
    std::span<const unsigned char> default_icon_png;
    PagePermissions permissions;
    AssetStore assets;
    std::string dev_server_url;  // development builds only; the running program never uses it
    std::string frontend_dist;   // build setting only

    // The window with this label, or nullptr.
    const WindowConfig* window(std::string_view label) const;
};

// The scheme and host of the application's own origin.
inline constexpr std::string_view kAppScheme = "kesa";
inline constexpr std::string_view kAppHost = "app";
// "kesa://app"
std::string app_origin();

// The configured policy: six directives joined by "; ".
std::string configured_content_security_policy();

// "0.9.1" -> {0, 9, 1}; strict: three decimal numbers without leading zeros, optional
// "-pre" / "+build" suffixes ignored.
std::expected<SemanticVersion, Error> parse_semantic_version(std::string_view text);

// Builds the context with the asset store moved into it. The constants are valid, so this
// fails only if one of them is broken, which run treats as fatal.
std::expected<Context, Error> build_context(AssetStore assets);

}  // namespace kesa::config
