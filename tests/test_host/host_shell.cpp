/*
 * The autostart calls share one flag under the mutex, while the other two take no lock and pass
 * their arguments to the event sink as JSON objects.
 */
#include "host_shell.hpp"

namespace kesa::test_host {

bool HostShellHooks::autostart_present() {
    std::lock_guard lock(mutex_);
    return autostart_;
}

std::expected<void, Error> HostShellHooks::set_launch_on_startup(bool enabled) {
    std::lock_guard lock(mutex_);
    autostart_ = enabled;
    return {};
}

void HostShellHooks::refresh_tray_language(std::string_view ui_language) {
    (void)events_->emit("host:tray-language", Json{{"uiLanguage", std::string(ui_language)}});
}

std::expected<void, Error> HostShellHooks::show_notification(std::string_view title,
                                                             std::string_view body) {
    // A failed emit reaches the caller here, whereas refresh_tray_language has no result and drops
    // it.
    return events_->emit("host:notification",
                         Json{{"title", std::string(title)}, {"body", std::string(body)}});
}

}  // namespace kesa::test_host
