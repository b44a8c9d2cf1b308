// The tray menu's items: ids and texts in the interface language ("en" gives English, every
// other value Russian). Pure data; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesa::platform {

struct TrayMenuItem {
    std::string id;  // "open", "capture", "sync", "quit"
    std::string text;
};

std::vector<TrayMenuItem> tray_menu_items(std::string_view ui_language);

}  // namespace kesa::platform
