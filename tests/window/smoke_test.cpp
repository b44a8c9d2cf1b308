// The real kesa binary under the display with a temporary home and its own session bus: it
// starts, creates its data folder and database, shows its window; a second launch raises the
// first and ends; closing the window without a tray ends the program with status 0; a library
// that cannot be opened ends the start with its line and status 101.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kesa::test;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Process {
    pid_t pid = -1;
    std::optional<int> status;

    // Exit status once it has ended (non-blocking).
    std::optional<int> poll() {
        if (status || pid <= 0)
            return status;
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status;
    }
    void kill_if_running() {
        if (pid > 0 && !poll()) {
            ::kill(pid, SIGKILL);
            int raw;
            ::waitpid(pid, &raw, 0);
        }
    }
};

Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Process p;
    if (posix_spawnp(&p.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

class Smoke : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        if (display_ == nullptr)
            GTEST_SKIP() << "no display (run inside scripts/session)";
        ASSERT_FALSE(bus_.address().empty()) << "no dbus-daemon";
        fs::path home = tmp_.path() / "home";
        fs::create_directories(home);
        env_ = program_env(home, bus_.address());
        data_dir_ = home / ".local/share/Kesa/Kesa/data";
    }

    void TearDown() override {
        for (Process& p : launched_) p.kill_if_running();
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    Process& launch(const std::string& name) {
        launched_.push_back(spawn({KESA_BINARY}, env_, tmp_.path() / (name + ".out"),
                                  tmp_.path() / (name + ".err")));
        return launched_.back();
    }
    std::string stderr_of(const std::string& name) { return read(tmp_.path() / (name + ".err")); }

    Display* display_ = nullptr;
    SessionBus bus_;
    TempDir tmp_;
    std::vector<std::string> env_;
    fs::path data_dir_;
    std::deque<Process> launched_;  // stable references
};

TEST_F(Smoke, StartsShowsItsWindowAndASecondLaunchRaisesIt) {
    Process& first = launch("first");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(wait_until([&] {
        auto w = kesa_windows(display_, first.pid);
        return first.poll() ||
               (w.size() == 1 && viewable(display_, w[0]) && fs::exists(data_dir_ / "kesa.db"));
    })) << stderr_of("first");
    ASSERT_FALSE(first.poll()) << "ended early: " << stderr_of("first");

    Window window = kesa_windows(display_, first.pid).at(0);
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(display_, window, &attrs));
    EXPECT_EQ(std::pair(attrs.width, attrs.height), std::pair(1220, 820));
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied) && (hints.flags & PMinSize)) {
        EXPECT_GE(hints.min_width, 820);
        EXPECT_GE(hints.min_height, 580);
    }

    // The class a desktop entry's StartupWMClass names.
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(display_, window, &hint));
    EXPECT_STREQ(hint.res_name, "kesa");
    EXPECT_STREQ(hint.res_class, "Kesa");
    XFree(hint.res_name);
    XFree(hint.res_class);

    // Take the window away behind the program's back; a second launch must bring it back.
    XUnmapWindow(display_, window);
    XFlush(display_);
    ASSERT_TRUE(wait_until([&] { return !viewable(display_, window); }));

    Process& second = launch("second");
    ASSERT_TRUE(wait_until([&] { return second.poll().has_value(); }))
        << "second launch did not end";
    EXPECT_EQ(*second.status, 0) << stderr_of("second");
    EXPECT_TRUE(wait_until([&] { return viewable(display_, window); }))
        << "the window was not raised";
    EXPECT_EQ(kesa_windows(display_, first.pid).size(), 1u) << "no second window";
    EXPECT_FALSE(first.poll()) << "the first instance keeps running";

    // Without a tray, closing the window ends the program with status 0.
    request_close(display_, window);
    ASSERT_TRUE(wait_until([&] { return first.poll().has_value(); })) << "close did not end it";
    EXPECT_EQ(*first.status, 0);
    EXPECT_NE(stderr_of("first").find("Kesa warning: tray icon unavailable: "), std::string::npos);
}

TEST_F(Smoke, UnopenableLibraryEndsTheStartWithItsLine) {
    fs::create_directories(data_dir_ / "kesa.db");  // a folder where the database should be
    Process& p = launch("broken");
    ASSERT_TRUE(wait_until([&] { return p.poll().has_value(); })) << "did not end";
    EXPECT_EQ(*p.status, 101);
    std::string err = stderr_of("broken");
    std::istringstream lines(err);
    std::string line;
    int startup_lines = 0;
    bool setup_line = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("Kesa startup failed: could not open SQLite library: "))
            ++startup_lines;
        if (line.starts_with("Failed to setup app: "))
            setup_line = true;
        EXPECT_FALSE(line.starts_with("Kesa warning: tray")) << "ended before the tray";
    }
    EXPECT_EQ(startup_lines, 1) << err;
    EXPECT_TRUE(setup_line) << err;
}

}  // namespace
