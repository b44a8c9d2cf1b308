// The real program under the display (run inside scripts/session), started on a large library
// (100,000 notes and 1,000 events, 40 of them on every day) beside an empty one in the same run:
// the time from launch to the window's first paint of the page (the Today screen), and the
// program's memory once the start has settled. `ratio` is the large library's median first paint
// over the empty one's (aim at most 1.2); `rss_ratio` the same for the resident memory of the
// kesa process alone, `tree_rss_ratio` for the whole program, kesa with its web processes (aim at
// most 1.5), both measured once Today shows the large library's events and has settled.
// `today_events_ms` is the time from that first paint to the drawn rows of today's events. With
// the large library settled on Today, `notes_row_ms` is the time from the Notes shortcut (Ctrl+3)
// to the first drawn row of the note list; `notes_row_small_ms` the same for a small library (100
// notes and the same events), launched in the same iterations, and `notes_row_ratio` the large
// one's over the small one's (aim at most 1.5).
//
// Nothing waited for has a fixed time limit: a wait gives up only once the program has used no
// CPU time for KESA_BENCH_STALL_S seconds (default 60), so a busy machine gives slow figures
// rather than none.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "store/settings.hpp"

#include "../library.hpp"
#include "../ratio.hpp"
#include "window/desktop_session.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace kesa;
using Clock = std::chrono::steady_clock;

// 1,000 events: 40 daily timed series, so that every day shows 40 events, and 960 single
// events of past years, half of them timed, that the range never reaches.
void fill_calendar(store::Database& db) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    auto tx = store::Transaction::begin(conn).value();
    for (int i = 0; i < 1000; ++i) {
        bool daily = i < 40;
        std::optional<std::string> time;
        if (daily)
            time = fmt::format("{:02}:{:02}", 7 + i / 4 % 14, i % 4 * 15);
        else if (i % 2)
            time = fmt::format("{:02}:30", i % 24);
        std::string date = daily ? "2020-01-06"
                                 : fmt::format("{}-{:02}-{:02}", 2015 + i % 8, 1 + i % 12, 1 + i % 28);
        conn.run(
                "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,"
                "reminder_minutes,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,'EVENT',15,1)",
                fmt::format("ev-{:04}", i), fmt::format("Event {}", i), date, time,
                time ? std::optional<std::string>("Europe/Berlin") : std::nullopt,
                time ? 30 : 1440, daily ? std::optional<std::string>("FREQ=DAILY") : std::nullopt)
            .value();
    }
    tx.commit().value();
}

// A home whose data folder holds a library that has finished its setup. With
// KESA_BENCH_HOMES set, the homes live in that folder and are kept for the next run (the large
// library takes minutes to build); a home found there is used as it is.
struct Home {
    fs::path root;
    bool kept = false;

    Home(const char* name, int notes) {
        if (const char* keep = std::getenv("KESA_BENCH_HOMES"); keep && *keep) {
            root = fs::path(keep) / name;
            kept = true;
        } else {
            root = bench::make_temp_dir();
        }
        fs::path data = root / ".local/share/Kesa/Kesa/data";
        if (kept && fs::exists(data / "kesa.db"))
            return;
        fs::create_directories(data);
        auto db = store::open_library_database(data).value();
        auto settings = store::default_local_settings();
        settings.setup_completed = true;
        settings.ui_language = "en";
        store::save_local_settings(*db, settings).value();
        if (notes > 0) {
            bench::fill_notes(*db, notes);
            fill_calendar(*db);
        }
    }
    ~Home() {
        if (kept)
            return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// VmRSS of a process in MB, 0 when it is gone.
double rss_mb(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The children of a process (the web view's processes, for kesa).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid)
            found.push_back(std::stoi(name));
    }
    return found;
}

// The process and its children.
double tree_rss_mb(pid_t pid) {
    double sum = rss_mb(pid);
    for (pid_t child : children_of(pid)) sum += rss_mb(child);
    return sum;
}

// User and system CPU ticks of a process.
long cpu_ticks(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// User and system CPU ticks of a process and its children.
long tree_cpu_ticks(pid_t pid) {
    long sum = cpu_ticks(pid);
    for (pid_t child : children_of(pid)) sum += std::max(cpu_ticks(child), 0L);
    return sum;
}

// How long the program may go without using any CPU time before a wait gives up.
std::chrono::milliseconds stall_bound() {
    double seconds = 60;
    if (const char* set = std::getenv("KESA_BENCH_STALL_S"); set && *set) {
        char* end = nullptr;
        double value = std::strtod(set, &end);
        if (end == set || *end != '\0' || !(value > 0)) {
            std::fprintf(stderr, "KESA_BENCH_STALL_S must be a positive number of seconds\n");
            std::abort();
        }
        seconds = value;
    }
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Waits until done() holds, and says whether it did. While the program works (its processes use
// CPU time) the wait goes on however long it takes; it gives up once they have used none for the
// stall bound, or when the program has gone.
template <class Done>
bool wait_while_working(pid_t pid, Done&& done) {
    const auto stall = stall_bound();
    long ticks = tree_cpu_ticks(pid);
    auto progress = Clock::now(), looked = progress;
    while (!done()) {
        auto now = Clock::now();
        if (now - looked >= std::chrono::milliseconds(200)) {
            looked = now;
            if (::kill(pid, 0) != 0)
                return false;
            long t = tree_cpu_ticks(pid);
            if (t != ticks) {
                ticks = t;
                progress = now;
            } else if (now - progress >= stall) {
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Launch {
    double first_paint_s = 0;
    double rss = 0;
    double tree_rss = 0;
    double notes_row_s = 0;
    double today_events_s = 0;
};

bool near_colour(unsigned long pixel, unsigned long colour) {
    for (int shift : {16, 8, 0}) {
        int a = static_cast<int>((pixel >> shift) & 0xff);
        int b = static_cast<int>((colour >> shift) & 0xff);
        if (std::abs(a - b) > 3)
            return false;
    }
    return true;
}

// Today's events are drawn: each row of the list has a tone bar, 4 pixels wide in the light
// theme's event accent (#246253; #7CA198 when the row is past and drawn at 60 % over the card's
// white), so rows stack up narrow runs of that colour at one x. The loading, empty and failed
// cards have none, and the hero's field is a different green.
bool today_events_drawn(Display* display, Window w) {
    constexpr int kLeft = 240, kRows = 2 * 30;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, w, &attrs) || attrs.width <= kLeft)
        return false;
    int width = attrs.width - kLeft;
    XImage* image = XGetImage(display, w, kLeft, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    auto bar = [&](int x, int y) {
        unsigned long p = XGetPixel(image, x, y);
        return near_colour(p, 0x246253) || near_colour(p, 0x7CA198);
    };
    std::vector<int> at(static_cast<size_t>(width), 0);
    bool found = false;
    for (int y = 0; y < attrs.height && !found; ++y) {
        for (int x = 0; x < width;) {
            if (!bar(x, y)) {
                ++x;
                continue;
            }
            int end = x;
            while (end < width && bar(end, y)) ++end;
            if (end - x >= 3 && end - x <= 6 && ++at[static_cast<size_t>(x)] >= kRows)
                found = true;
            x = end;
        }
    }
    XDestroyImage(image);
    return found;
}

// The note list's first row is drawn: the first note is chosen as the list arrives, and its row's
// background (the light theme's `--soft`, #DFECE5) fills most of the list pane's width, beside
// the 236 px sidebar, over several scanlines. Nothing on the Today screen does.
bool note_row_drawn(Display* display, Window w) {
    constexpr int kLeft = 262, kWidth = 284, kLines = 8;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, w, &attrs) || attrs.width < kLeft + kWidth)
        return false;
    XImage* image = XGetImage(display, w, kLeft, 0, kWidth, static_cast<unsigned>(attrs.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    int run = 0;
    bool found = false;
    for (int y = 0; y < attrs.height && !found; ++y) {
        int soft = 0;
        for (int x = 0; x < kWidth; ++x)
            if (near_colour(XGetPixel(image, x, y), 0xDFECE5))
                ++soft;
        run = soft * 10 >= kWidth * 6 ? run + 1 : 0;
        found = run >= kLines;
    }
    XDestroyImage(image);
    return found;
}

// Ctrl+3 as the keyboard gives it, to the program's window.
void press_notes_shortcut(Display* display, Window w) {
    XSetInputFocus(display, w, RevertToParent, CurrentTime);
    XSync(display, False);
    KeyCode control = XKeysymToKeycode(display, XK_Control_L),
            three = XKeysymToKeycode(display, XK_3);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, three, True, CurrentTime);
    XTestFakeKeyEvent(display, three, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XFlush(display);
}

// One start of the program; `open_notes` waits for Today's events before the start counts as
// settled and then opens the note list.
Launch launch(Display* display, const test::SessionBus& bus, const Home& home,
              bool open_notes = false) {
    auto env = test::program_env(home.root, bus.address());
    std::vector<char*> argv = {const_cast<char*>(KESA_BINARY), nullptr}, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    auto start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);

    Launch result;
    Window window = 0;
    const char* failure = nullptr;
    bool painted = wait_while_working(pid, [&] {
        auto windows = test::kesa_windows(display, pid);
        if (windows.empty() || !test::painted(display, windows[0]))
            return false;
        window = windows[0];
        return true;
    });
    auto paint = Clock::now();
    if (!painted)
        failure = "the window never painted";
    else
        result.first_paint_s = std::chrono::duration<double>(paint - start).count();
    if (!failure && open_notes) {
        if (wait_while_working(pid, [&] { return today_events_drawn(display, window); }))
            result.today_events_s = std::chrono::duration<double>(Clock::now() - paint).count();
        else
            failure = "Today never drew its events";
    }
    if (!failure) {
        // Settled: no CPU used for a second (the page has its answers and has drawn them), or
        // still busy after the stall bound.
        long last = cpu_ticks(pid);
        auto settle_until = Clock::now() + stall_bound();
        for (int quiet = 0; quiet < 10 && Clock::now() < settle_until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            long now = cpu_ticks(pid);
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        result.rss = rss_mb(pid);
        result.tree_rss = tree_rss_mb(pid);
    }
    if (!failure && open_notes) {
        if (note_row_drawn(display, window)) {
            std::fprintf(stderr, "the Today screen already shows what is taken for a note row\n");
            std::abort();
        }
        auto pressed = Clock::now();
        press_notes_shortcut(display, window);
        if (wait_while_working(pid, [&] { return note_row_drawn(display, window); }))
            result.notes_row_s = std::chrono::duration<double>(Clock::now() - pressed).count();
        else
            failure = "the note list never drew a row after Ctrl+3";
    }
    ::kill(pid, SIGKILL);
    int raw;
    ::waitpid(pid, &raw, 0);
    if (failure) {
        std::fprintf(stderr, "%s (the program used no CPU time for the stall bound, or ended)\n",
                     failure);
        std::abort();
    }
    return result;
}

void BM_FirstPaint(benchmark::State& state) {
    Display* display = test::open_display();
    if (display == nullptr) {
        state.SkipWithError("no display (run inside scripts/session)");
        return;
    }
    test::SessionBus bus;
    Home empty("empty", 0), small("small", 100), large("large", 100'000);
    launch(display, bus, large);  // warms the file cache for both alike
    std::vector<double> rss_large, rss_empty, tree_large, tree_empty, notes_row, notes_row_small,
        today_events;
    bench::against_limit(
        state,
        [&] {
            Launch l = launch(display, bus, large, true);
            rss_large.push_back(l.rss);
            tree_large.push_back(l.tree_rss);
            notes_row.push_back(l.notes_row_s);
            today_events.push_back(l.today_events_s);
            return l.first_paint_s;
        },
        [&] {
            notes_row_small.push_back(launch(display, bus, small, true).notes_row_s);
            Launch l = launch(display, bus, empty);
            rss_empty.push_back(l.rss);
            tree_empty.push_back(l.tree_rss);
            return l.first_paint_s;
        });
    double re = bench::median(rss_empty), rl = bench::median(rss_large);
    double te = bench::median(tree_empty), tl = bench::median(tree_large);
    state.counters["rss_empty_MB"] = re;
    state.counters["rss_large_MB"] = rl;
    state.counters["rss_ratio"] = re > 0 ? rl / re : 0;
    state.counters["tree_rss_empty_MB"] = te;
    state.counters["tree_rss_large_MB"] = tl;
    state.counters["tree_rss_ratio"] = te > 0 ? tl / te : 0;
    double nl = bench::median(notes_row), ns = bench::median(notes_row_small);
    state.counters["notes_row_ms"] = nl * 1e3;
    state.counters["notes_row_small_ms"] = ns * 1e3;
    state.counters["notes_row_ratio"] = ns > 0 ? nl / ns : 0;
    state.counters["today_events_ms"] = bench::median(today_events) * 1e3;
    XCloseDisplay(display);
}

}  // namespace

BENCHMARK(BM_FirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
