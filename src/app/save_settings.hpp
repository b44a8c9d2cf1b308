// The body of save_settings: stores new settings from the settings screen with their side
// effects — the autostart entry, the time stamp of the synchronised preferences, the tray
// menu's language and the wakes of both loops.
//
// Runs on the calling thread; takes the Database lock only inside the store's own calls.
#pragma once

#include <expected>
#include <string>

#include "app/app_state.hpp"
#include "store/settings.hpp"

namespace kesa::app {

// Answers the settings exactly as given, or the autostart or database error text.
std::expected<store::LocalSettings, std::string> save_settings(AppState& state,
                                                               const store::LocalSettings& next);

}  // namespace kesa::app
