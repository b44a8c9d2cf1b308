// The tray of the real kesa binary against a stand-in StatusNotifier host on a private session
// bus: the item registers, its menu carries the interface language's texts, closing the window
// with closeToTray on hides it, "open" brings it back and "quit" ends the program with 0.
#include <gtest/gtest.h>

#include <memory>

#include "store/schema.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"

#include "window/tray_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kesa::test;

TEST(Tray, MenuInTheInterfaceLanguageAndCloseToTray) {
    Display* display = open_display();
    if (display == nullptr)
        GTEST_SKIP() << "no display (run inside scripts/session)";
    TempDir tmp;
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
    const std::string& address = bus.address();

    fs::path home = tmp.path() / "home";
    fs::path data_dir = home / ".local/share/Kesa/Kesa/data";
    {
        auto db = kesa::store::open_library_database(data_dir);
        ASSERT_TRUE(db.has_value()) << db.error().text;
        kesa::store::LocalSettings settings = kesa::store::default_local_settings();
        settings.ui_language = "en";
        settings.close_to_tray = true;
        ASSERT_TRUE(kesa::store::save_local_settings(**db, settings).has_value());
    }

    TrayHost host(address);
    ASSERT_TRUE(wait_for([&] { return host.ready(); }));

    std::vector<std::string> env = program_env(home, address);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* kesa_argv[] = {KESA_BINARY, nullptr};
    pid_t kesa_pid = -1;
    ASSERT_EQ(posix_spawn(&kesa_pid, KESA_BINARY, nullptr, nullptr, const_cast<char**>(kesa_argv),
                          envp.data()),
              0);
    std::optional<int> status;
    // Whatever happens below, the program does not outlive the test.
    std::shared_ptr<void> reap(nullptr, [&](void*) {
        if (status)
            return;
        ::kill(kesa_pid, SIGKILL);
        int raw;
        ::waitpid(kesa_pid, &raw, 0);
    });
    auto ended = [&] {
        int raw = 0;
        if (!status && ::waitpid(kesa_pid, &raw, WNOHANG) == kesa_pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status.has_value();
    };

    ASSERT_TRUE(wait_for([&] {
        auto w = kesa_windows(display, kesa_pid);
        return ended() || (host.has_item() && w.size() == 1 && viewable(display, w[0]));
    }));
    ASSERT_FALSE(ended());
    Window window = kesa_windows(display, kesa_pid).at(0);

    std::vector<std::pair<int, std::string>> items = host.menu_items();
    std::vector<std::string> labels;
    for (const auto& [id, label] : items) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Kesa", "Quick command (Ctrl+Shift+D)",
                                                "Sync now", "Quit"}));
    ASSERT_EQ(items.size(), 4u);

    // closeToTray with a tray shown: closing hides the window, the program keeps running.
    request_close(display, window);
    EXPECT_TRUE(wait_for([&] { return ended() || !viewable(display, window); }));
    EXPECT_FALSE(ended()) << "closing ended the program";

    host.click(items[0].first);  // "open"
    EXPECT_TRUE(wait_for([&] { return viewable(display, window); })) << "open did not show it";

    host.click(items[3].first);  // "quit"
    ASSERT_TRUE(wait_for(ended)) << "quit did not end it";
    EXPECT_EQ(*status, 0);

    XCloseDisplay(display);
}

}  // namespace
