// What a close request of the main window does: hide it to the tray or let it close.
#pragma once

#include "store/database.hpp"
#include "store/settings.hpp"

namespace kesa::shell {

// Hide when closeToTray is on or the settings cannot be read, but only while a tray icon is
// actually shown: without one a hidden window could never come back, so closing then quits.
bool close_hides_window(bool tray_shown, const store::DbResult<store::LocalSettings>& settings);

}  // namespace kesa::shell
