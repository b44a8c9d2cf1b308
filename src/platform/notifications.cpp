#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

namespace kesa::platform {

std::expected<void, Error> show_notification(std::string_view app_name, std::string_view title,
                                             std::string_view body) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!notify_is_initted() && !notify_init(std::string(app_name).c_str()))
        return fail("the notification service is not available");
    NotifyNotification* note =
        notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) {
        std::string text = error != nullptr ? error->message : "notification not shown";
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

}  // namespace kesa::platform
