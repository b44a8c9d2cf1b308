/*
 * Decides between hiding and closing; the tray check comes first and overrides the settings.
 */
#include "shell/close_policy.hpp"

namespace kesa::shell {

bool close_hides_window(bool tray_shown, const store::DbResult<store::LocalSettings>& settings) {
    if (!tray_shown)
        return false;
    return !settings || settings->close_to_tray;
}

}  // namespace kesa::shell
