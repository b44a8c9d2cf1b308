// The body of save_settings: stores new settings from the settings screen with their side
// effects — the autostart entry, the time stamp of the synchronised preferences, the tray
// menu's language and the wakes of both loops.
//
// Runs on the calling thread; takes the Database lock only inside the store's own calls.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "store/settings.hpp"

namespace kesa::app {

// Answers the settings exactly as given, or the autostart or database error text.
std::expected<store::LocalSettings, std::string> save_settings(AppState& state,
                                                               const store::LocalSettings& next);

// Puts the stored launchOnStartup in effect as save_settings would, for the commands that finish
// the onboarding without it (verification of a sign-up and sign-in, the last also ending a
// password reset): writes or removes the autostart entry when it differs. An entry that cannot
// be written leaves launchOnStartup stored false, so that the switch shows what is in effect;
// the settings are then answered as they now stand, else nothing.
std::optional<store::LocalSettings> apply_stored_launch_on_startup(AppState& state);

}  // namespace kesa::app
