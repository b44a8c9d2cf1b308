// Starting at login: an XDG autostart entry "kesa.desktop" in $XDG_CONFIG_HOME/autostart/
// (default ~/.config/autostart/) whose Exec line runs the executable, quoted by the Desktop
// Entry rules. Written through a temporary file and a rename; never read back except to say
// whether it exists.
//
// Functions are thread-safe; concurrent writers race only on which complete file wins.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kesa::platform {

// The path of the running executable (/proc/self/exe); the error is the system's text.
std::expected<std::filesystem::path, Error> current_executable_path();

// One argument of an Exec value: always in double quotes, with the quoting escapes and then the
// string escapes of the Desktop Entry format applied, "%" doubled, and bytes that are
// not valid UTF-8 replaced by U+FFFD.
std::string desktop_exec_quote(std::string_view argument);

// The whole entry for this executable.
std::string autostart_entry_text(const std::filesystem::path& executable);

// $XDG_CONFIG_HOME/autostart/kesa.desktop; nothing when no config folder can be found.
std::optional<std::filesystem::path> autostart_entry_path();

// Writes the entry for the executable. Error texts: "Failed to update login startup setting: "
// and the system's description.
std::expected<void, Error> write_autostart_entry(const std::filesystem::path& entry,
                                                 const std::filesystem::path& executable);
// Removes the entry; a missing entry is no failure, and no failure is reported.
void remove_autostart_entry(const std::filesystem::path& entry);

// Turns autostart on (current executable) or off, as the settings ask.
std::expected<void, Error> set_launch_on_startup(bool enabled);
bool autostart_present();

}  // namespace kesa::platform
