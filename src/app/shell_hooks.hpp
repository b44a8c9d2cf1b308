// ShellHooks: what the core asks of the desktop shell besides events — the autostart entry,
// the tray menu's language and system notifications. The shell implements it (XDG autostart,
// the tray, libnotify); tests use fakes.
//
// Every method may be called from any thread; implementations marshal GUI work themselves.
#pragma once

#include <expected>
#include <string_view>

#include "util/error.hpp"

namespace kesa::app {

class ShellHooks {
  public:
    virtual ~ShellHooks() = default;

    // Whether the autostart entry exists right now.
    virtual bool autostart_present() = 0;

    // Writes the autostart entry (enabled) or removes it. Writing reports its failure as the
    // text save_settings answers; removing never fails.
    virtual std::expected<void, Error> set_launch_on_startup(bool enabled) = 0;

    // Rebuilds the tray menu in the given interface language; failures are not reported.
    virtual void refresh_tray_language(std::string_view ui_language) = 0;

    // Shows a system notification.
    virtual std::expected<void, Error> show_notification(std::string_view title,
                                                         std::string_view body) = 0;
};

// A shell without tray, autostart or notifications: autostart always absent, nothing shown.
class NullShellHooks final : public ShellHooks {
  public:
    bool autostart_present() override { return false; }
    std::expected<void, Error> set_launch_on_startup(bool) override { return {}; }
    void refresh_tray_language(std::string_view) override {}
    std::expected<void, Error> show_notification(std::string_view, std::string_view) override {
        return {};
    }
};

}  // namespace kesa::app
