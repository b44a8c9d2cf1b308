#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <cstring>
#include <mutex>
#include <string>

namespace kesa::platform {
namespace {

// Whether the server reads the body as markup. When it cannot say, the body is taken as
// markup: escaped text at worst shows its entities, while markup read as such loses text.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    if (caps == nullptr)
        return true;
    bool markup = false;
    for (GList* cap = caps; cap != nullptr; cap = cap->next)
        markup = markup || std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    return markup;
}

// The body as the server is to show it: valid UTF-8 (D-Bus carries nothing else), and escaped
// where the server reads markup, so that "Tom & Jerry <3" shows as typed.
std::string body_for_server(std::string_view body) {
    gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
    std::string text = valid;
    g_free(valid);
    if (!server_reads_body_markup())
        return text;
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    text = escaped;
    g_free(escaped);
    return text;
}

}  // namespace

std::expected<void, Error> show_notification(std::string_view app_name, std::string_view title,
                                             std::string_view body) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!notify_is_initted() && !notify_init(std::string(app_name).c_str()))
        return fail("the notification service is not available");
    gchar* summary = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    NotifyNotification* note =
        notify_notification_new(summary, body_for_server(body).c_str(), nullptr);
    g_free(summary);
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
