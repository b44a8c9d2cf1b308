// System notifications through libnotify (the desktop's notification service on D-Bus).
// Thread-safe: show_notification may be called from any thread.
#pragma once

#include <expected>
#include <string_view>

#include "util/error.hpp"

namespace kesa::platform {

// Shows a notification with a title and a body, both shown as given (never read as markup);
// the error text is the service's.
std::expected<void, Error> show_notification(std::string_view app_name, std::string_view title,
                                             std::string_view body);

}  // namespace kesa::platform
