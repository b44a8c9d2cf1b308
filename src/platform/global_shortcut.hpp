// A system-wide key combination grabbed on the X11 root window and dispatched here.
//
// The grab is made by keycode for the combination's modifiers, and again with Caps Lock and
// Num Lock added, so that the combination fires whatever the lock keys' state (a grab by
// keysym through a helper library never fired for Shift with a letter). Where it cannot grab
// (no X11 display, a key without a keycode, or another program holds the combination)
// registration fails and nothing stays grabbed.
//
// Main thread only; the handler runs on the main thread when the combination is pressed, never
// on its release.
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
