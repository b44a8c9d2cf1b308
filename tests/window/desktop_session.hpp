// What the tests of the real kesa binary share: a private session bus (so the single-instance
// name and the tray host are the test's own), the program's environment with a temporary
// home, and finding the program's window on the display.
//
// Include it after every other header: Xlib's macros (None, Bool, Status) clash with others.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kesa::test {

// Polls done() (running between() before each look) until it holds or the timeout passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds timeout = std::chrono::seconds(90),
                       const std::function<void()>& between = {}) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (between)
            between();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A program the test started; the test ends it if it is still running.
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

// Standard output and error go to the two files.
inline Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& out, const std::filesystem::path& err) {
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

// xdotool with its output dropped; its exit status.
inline int xdotool(const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
}

// A dbus-daemon of the test's own, ended with the object.
class SessionBus {
  public:
    SessionBus() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        // The daemon and whatever it starts on demand (the accessibility bus and its registry,
        // which a toolkit may ask for) form a process group of their own, ended with the bus,
        // and none of them holds the test's output open: the test runner waits for that to close.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, argv[0], &actions, &attributes, const_cast<char**>(argv),
                         environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
    }
    ~SessionBus() {
        if (pid_ <= 0)
            return;
        // The daemon is reaped only after the whole group is gone, so its number cannot name
        // another group meanwhile.
        ::kill(-pid_, SIGKILL);
        int raw;
        ::waitpid(pid_, &raw, 0);
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// The program's environment: a temporary home with its XDG folders, the bus and the display.
inline std::vector<std::string> program_env(const std::filesystem::path& home,
                                            const std::string& bus_address) {
    const char* display = std::getenv("DISPLAY");
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
        "DISPLAY=" + std::string(display ? display : ""),
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "NO_AT_BRIDGE=1",
    };
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        env.push_back("XDG_RUNTIME_DIR=" + std::string(runtime));
    return env;
}

// The display, with X errors ignored: windows of other programs come and go between a query
// and a read. Nothing when there is no display.
inline Display* open_display() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(nullptr);
}

inline std::string window_name(Display* display, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// The _NET_WM_PID of a window, 0 when it has none.
inline long window_pid(Display* display, Window w) {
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

// The top-level windows with this title of one process (other tests may show theirs on the same
// display), leaving out GDK's tiny client-leader window.
inline std::vector<Window> titled_windows(Display* display, pid_t pid, const std::string& title) {
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        if (window_name(display, children[i]) == title &&
            window_pid(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attrs) && attrs.width >= 100)
            found.push_back(children[i]);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

inline std::vector<Window> kesa_windows(Display* display, pid_t pid) {
    return titled_windows(display, pid, "Kesa");
}

inline bool viewable(Display* display, Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable;
}

// The colours of a viewable window on a grid of `step` pixels, row by row; empty when the window
// is not viewable or its image cannot be read.
inline std::vector<unsigned long> window_samples(Display* display, Window w, int step) {
    std::vector<unsigned long> samples;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, w, &attrs) || attrs.map_state != IsViewable)
        return samples;
    XImage* image = XGetImage(display, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return samples;
    for (int y = 0; y < attrs.height; y += step)
        for (int x = 0; x < attrs.width; x += step) samples.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return samples;
}

// A window shows the page once its pixels hold text and art: a bare window or an empty web
// view is one or two flat colours.
inline bool painted(Display* display, Window w) {
    std::vector<unsigned long> samples = window_samples(display, w, 4);
    std::unordered_set<unsigned long> colours(samples.begin(), samples.end());
    return colours.size() >= 48;
}

// What a window manager sends when the user closes a window.
inline void request_close(Display* display, Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
}

}  // namespace kesa::test
