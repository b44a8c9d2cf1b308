// The real kesa binary under the display with a temporary home and its own session bus: it
// starts, creates its data folder and database, shows its window; a second launch raises the
// first and ends; closing the window without a tray ends the program with status 0; a library
// that cannot be opened ends the start with its line and status 101.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 90s;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = kTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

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

std::string window_name(Display* display, Window w) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, w, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// The _NET_WM_PID of a window, 0 when it has none.
long window_pid(Display* display, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1)
            pid = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return pid;
}

// The top-level windows titled "Kesa" of one process (other tests may show theirs on the same
// display), leaving out GDK's tiny client-leader window.
std::vector<Window> kesa_windows(Display* display, pid_t pid) {
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        if (window_name(display, children[i]) == "Kesa" &&
            window_pid(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attrs) && attrs.width >= 100)
            found.push_back(children[i]);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

bool viewable(Display* display, Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable;
}

class Smoke : public ::testing::Test {
  protected:
    void SetUp() override {
        // Windows of other programs come and go between a query and a read: ignore those errors.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr)
            GTEST_SKIP() << "no display (run inside scripts/session)";
        // A session bus of our own, so the single-instance name is ours alone.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        ASSERT_EQ(
            posix_spawnp(&bus_.pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        std::string address;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(pipe_fds[0]);
        ASSERT_FALSE(address.empty());
        address_ = address;

        fs::path home = tmp_.path() / "home";
        fs::create_directories(home);
        env_ = {"HOME=" + home.string(),
                "XDG_DATA_HOME=" + (home / ".local/share").string(),
                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + address,
                "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                "NO_AT_BRIDGE=1"};
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            env_.push_back("XDG_RUNTIME_DIR=" + std::string(runtime));
        data_dir_ = home / ".local/share/Kesa/Kesa/data";
    }

    void TearDown() override {
        for (Process& p : launched_) p.kill_if_running();
        if (bus_.pid > 0) {
            ::kill(bus_.pid, SIGTERM);
            int raw;
            ::waitpid(bus_.pid, &raw, 0);
        }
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
    std::string address_;
    Process bus_;
    kesa::test::TempDir tmp_;
    std::vector<std::string> env_;
    fs::path data_dir_;
    std::deque<Process> launched_;  // stable references
};

TEST_F(Smoke, StartsShowsItsWindowAndASecondLaunchRaisesIt) {
    Process& first = launch("first");
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(wait_for([&] {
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

    // Take the window away behind the program's back; a second launch must bring it back.
    XUnmapWindow(display_, window);
    XFlush(display_);
    ASSERT_TRUE(wait_for([&] { return !viewable(display_, window); }));

    Process& second = launch("second");
    ASSERT_TRUE(wait_for([&] { return second.poll().has_value(); })) << "second launch did not end";
    EXPECT_EQ(*second.status, 0) << stderr_of("second");
    EXPECT_TRUE(wait_for([&] { return viewable(display_, window); }))
        << "the window was not raised";
    EXPECT_EQ(kesa_windows(display_, first.pid).size(), 1u) << "no second window";
    EXPECT_FALSE(first.poll()) << "the first instance keeps running";

    // Without a tray, closing the window ends the program with status 0.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &close);
    XFlush(display_);
    ASSERT_TRUE(wait_for([&] { return first.poll().has_value(); })) << "close did not end it";
    EXPECT_EQ(*first.status, 0);
    EXPECT_NE(stderr_of("first").find("Kesa warning: tray icon unavailable: "), std::string::npos);
}

TEST_F(Smoke, UnopenableLibraryEndsTheStartWithItsLine) {
    fs::create_directories(data_dir_ / "kesa.db");  // a folder where the database should be
    Process& p = launch("broken");
    ASSERT_TRUE(wait_for([&] { return p.poll().has_value(); })) << "did not end";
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
