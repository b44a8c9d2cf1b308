/*
 * Checks when closing the window hides it instead of quitting: a tray icon must be shown, and the
 * close_to_tray setting must be on or unreadable.
 */
#include "shell/close_policy.hpp"

#include <gtest/gtest.h>

namespace kesa::shell {
namespace {

TEST(ClosePolicy, HidesOnlyWhileATrayIconIsShown) {
    store::LocalSettings to_tray;
    to_tray.close_to_tray = true;
    store::LocalSettings quit;
    quit.close_to_tray = false;
    const store::DbResult<store::LocalSettings> unreadable =
        std::unexpected(store::DbError{"database is locked"});
    struct Case {
        bool tray_shown;
        store::DbResult<store::LocalSettings> settings;
        bool hides;
    };
    // All six pairs of tray state and settings result are listed. A failed read only leads to
    // hiding when the tray is there; without it the error changes nothing.
    const std::vector<Case> cases = {
        {true, to_tray, true},      {true, quit, false},
        {true, unreadable, true},  // unreadable settings count as close-to-tray
        {false, to_tray, false},   // no tray: a hidden window could never come back
        {false, unreadable, false}, {false, quit, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(close_hides_window(c.tray_shown, c.settings), c.hides)
            << c.tray_shown << " " << c.settings.has_value();
}

}  // namespace
}  // namespace kesa::shell
