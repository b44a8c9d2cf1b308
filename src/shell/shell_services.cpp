/*
 * Carries events and tray language changes over to the GTK main thread, while autostart and
 * notification calls go straight to the platform layer on the caller's thread.
 */
#include "shell/shell_services.hpp"

#include "platform/autostart_entry.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifications.hpp"

namespace kesa::shell {

PageEventSink::PageEventSink(std::function<void(std::string, std::string)> deliver)
    : deliver_(std::move(deliver)) {}

std::expected<void, Error> PageEventSink::emit_text(std::string_view event,
                                                    std::string_view payload_json) {
    // The closure owns copies of the callback and both texts, since it may run after the caller's
    // views are gone.
    platform::post_to_main([deliver = deliver_, event = std::string(event),
                            payload = std::string(payload_json)]() mutable {
        deliver(std::move(event), std::move(payload));
    });
    // Success means only that the event was handed over, not that the page received it.
    return {};
}

DesktopShellHooks::DesktopShellHooks(std::function<void(std::string)> refresh_tray)
    : refresh_tray_(std::move(refresh_tray)) {}

bool DesktopShellHooks::autostart_present() {
    return platform::autostart_present();
}

std::expected<void, Error> DesktopShellHooks::set_launch_on_startup(bool enabled) {
    return platform::set_launch_on_startup(enabled);
}

void DesktopShellHooks::refresh_tray_language(std::string_view ui_language) {
    // Captures copies rather than this object, so a queued refresh does not depend on its
    // lifetime.
    platform::post_to_main(
        [refresh = refresh_tray_, language = std::string(ui_language)] { refresh(language); });
}

std::expected<void, Error> DesktopShellHooks::show_notification(std::string_view title,
                                                                std::string_view body) {
    return platform::show_notification("Kesa", title, body);
}

}  // namespace kesa::shell
