// The test host's stand-in for the desktop shell: an autostart entry kept in memory, and
// notifications and tray-language changes reported as events of their own ("host:notification"
// {title, body} and "host:tray-language" {uiLanguage}) so that browser tests can see them.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "app/event_sink.hpp"
#include "app/shell_hooks.hpp"

namespace kesa::test_host {

class HostShellHooks : public app::ShellHooks {
  public:
    explicit HostShellHooks(std::shared_ptr<app::EventSink> events) : events_(std::move(events)) {}

    bool autostart_present() override;
    std::expected<void, Error> set_launch_on_startup(bool enabled) override;
    void refresh_tray_language(std::string_view ui_language) override;
    std::expected<void, Error> show_notification(std::string_view title,
                                                 std::string_view body) override;

  private:
    std::shared_ptr<app::EventSink> events_;
    std::mutex mutex_;
    bool autostart_ = false;
};

}  // namespace kesa::test_host
