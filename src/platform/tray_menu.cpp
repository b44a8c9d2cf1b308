/*
 * Builds the tray menu from fixed pairs of id and text: the text follows the language, while the
 * ids stay the same because the shell's tray handler compares them.
 */
#include "platform/tray_menu.hpp"

namespace kesa::platform {

std::vector<TrayMenuItem> tray_menu_items(std::string_view ui_language) {
    if (ui_language == "en")
        return {{"open", "Open Kesa"},
                {"capture", "Quick command (Ctrl+Shift+D)"},
                {"sync", "Sync now"},
                {"quit", "Quit"}};
    return {{"open", "Открыть Kesa"},
            {"capture", "Быстрая команда (Ctrl+Shift+D)"},
            {"sync", "Синхронизировать"},
            {"quit", "Выйти"}};
}

}  // namespace kesa::platform
