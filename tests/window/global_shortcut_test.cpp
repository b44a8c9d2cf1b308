// The global shortcut on the session's X server: the combination pressed by another client (as
// a user's keyboard would, through XTEST with xdotool) runs the handler once per press, also
// with Caps Lock or Num Lock on, and never on release or for the letter without both modifiers.
#include "platform/global_shortcut.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace kesa::platform {
namespace {

// Runs the main loop until presses reach want or a few seconds pass.
bool pump_until(const int& presses, int want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (presses >= want)
            return true;
        g_usleep(10000);
    }
    return presses >= want;
}

void settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
}

int xdotool(const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
}

TEST(GlobalShortcut, ControlShiftLetterFiresOncePerPressWhateverTheLocks) {
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display (run inside scripts/session)";
    int presses = 0;
    auto registered = register_global_shortcut("<Control><Shift>D", [&] { ++presses; });
    ASSERT_TRUE(registered) << registered.error().text;

    ASSERT_EQ(xdotool("key ctrl+shift+d"), 0);
    EXPECT_TRUE(pump_until(presses, 1)) << "the handler never ran";
    settle();
    EXPECT_EQ(presses, 1) << "a release or a repeat ran it again";

    // Without both modifiers the letter is the focused window's, not ours.
    ASSERT_EQ(xdotool("key ctrl+d shift+d d"), 0);
    settle();
    EXPECT_EQ(presses, 1);

    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        ASSERT_EQ(xdotool(std::string("key ") + lock), 0);  // on
        ASSERT_EQ(xdotool("key ctrl+shift+d"), 0);
        const int want = presses + 1;
        EXPECT_TRUE(pump_until(presses, want));
        ASSERT_EQ(xdotool(std::string("key ") + lock), 0);  // off again
    }
    settle();
    EXPECT_EQ(presses, 3);
}

}  // namespace
}  // namespace kesa::platform
