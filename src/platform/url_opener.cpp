/*
 * Asks GIO to launch the default handler for a URL and, on failure, copies the message out before
 * the GError that holds it is freed.
 */
#include "platform/url_opener.hpp"

#include <gio/gio.h>

namespace kesa::platform {

std::expected<void, Error> open_url_with_system(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "cannot open " + url;
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

}  // namespace kesa::platform
