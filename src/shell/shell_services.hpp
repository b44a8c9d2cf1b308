// The core's view of the desktop shell: native events go to the page of the main window, and
// notifications, autostart and the tray language go to the platform layers. Safe from any
// thread: GUI work is posted to the main thread.
#pragma once

#include <functional>
#include <string>

#include "app/event_sink.hpp"
#include "app/shell_hooks.hpp"

namespace kesa::shell {

class PageEventSink final : public app::EventSink {
  public:
    // deliver runs on the main thread with the event and its payload text.
    explicit PageEventSink(std::function<void(std::string, std::string)> deliver);
    std::expected<void, Error> emit_text(std::string_view event,
                                         std::string_view payload_json) override;

  private:
    std::function<void(std::string, std::string)> deliver_;
};

class DesktopShellHooks final : public app::ShellHooks {
  public:
    // refresh_tray runs on the main thread with the new language.
    explicit DesktopShellHooks(std::function<void(std::string)> refresh_tray);
    bool autostart_present() override;
    std::expected<void, Error> set_launch_on_startup(bool enabled) override;
    void refresh_tray_language(std::string_view ui_language) override;
    std::expected<void, Error> show_notification(std::string_view title,
                                                 std::string_view body) override;

  private:
    std::function<void(std::string)> refresh_tray_;
};

}  // namespace kesa::shell
