// The tray icon: a StatusNotifierItem (ayatana-appindicator) with a menu of plain items. With no
// StatusNotifier host on the session bus the tray counts as unavailable and is not created.
//
// Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/tray_menu.hpp"
#include "util/error.hpp"

namespace kesa::platform {

class Tray {
  public:
    using OnItem = std::function<void(const std::string& id)>;

    // icon_png may be empty: the icon is then left unset.
    static std::expected<std::unique_ptr<Tray>, Error> create(
        const std::string& id, const std::string& tooltip, std::span<const unsigned char> icon_png,
        const std::vector<TrayMenuItem>& menu, OnItem on_item);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Replaces the menu.
    void set_menu(const std::vector<TrayMenuItem>& menu);
    // Whether a tray host shows the icon right now.
    bool shown() const;

    struct Impl;

  private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether a StatusNotifier host is registered on the session bus.
std::expected<void, Error> tray_host_available();

}  // namespace kesa::platform
