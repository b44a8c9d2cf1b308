/*
 * Checks the ids, order and texts of the tray menu for several language settings.
 */
#include "platform/tray_menu.hpp"

#include <gtest/gtest.h>

namespace kesa::platform {
namespace {

TEST(TrayMenu, EnglishOnlyForExactlyEn) {
    const std::vector<std::pair<std::string, std::string>> english = {
        {"open", "Open Kesa"},
        {"capture", "Quick command (Ctrl+Shift+D)"},
        {"sync", "Sync now"},
        {"quit", "Quit"}};
    const std::vector<std::pair<std::string, std::string>> russian = {
        {"open", "Открыть Kesa"},
        {"capture", "Быстрая команда (Ctrl+Shift+D)"},
        {"sync", "Синхронизировать"},
        {"quit", "Выйти"}};
    // The match is exact: "EN", "en-US" and " en" with its leading space get the Russian texts,
    // just like "de" and an empty setting, so Russian is the fallback and not an error.
    for (const char* language : {"en", "ru", "EN", "de", "", "en-US", " en"}) {
        const auto& expected = std::string(language) == "en" ? english : russian;
        std::vector<std::pair<std::string, std::string>> got;
        for (const TrayMenuItem& item : tray_menu_items(language))
            got.emplace_back(item.id, item.text);
        EXPECT_EQ(got, expected) << '"' << language << '"';
    }
}

}  // namespace
}  // namespace kesa::platform
