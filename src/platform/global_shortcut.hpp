// A system-wide key combination through keybinder (X11 key grabs). Where it cannot grab (no
// X11 display, or another program holds the combination) registration fails.
//
// Main thread only; the handler runs on the main thread when the combination is pressed.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace kesa::platform {

// accelerator in GTK notation, e.g. "<Control><Shift>D".
std::expected<void, Error> register_global_shortcut(const std::string& accelerator,
                                                    std::function<void()> on_pressed);

}  // namespace kesa::platform
