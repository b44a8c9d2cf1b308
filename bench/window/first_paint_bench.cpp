// The real program under the display (run inside scripts/session), started on a large library
// (100,000 notes and 1,000 events) beside an empty one in the same run: the time from launch to
// the window's first paint of the page, and the program's memory once the start has settled.
// `ratio` is the large library's median first paint over the empty one's (aim at most 1.2);
// `rss_ratio` the same for the resident memory of the kesa process alone, `tree_rss_ratio` for
// the whole program, kesa with its web processes (aim at most 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/settings.hpp"

#include "../library.hpp"
#include "../ratio.hpp"
#include "window/desktop_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kesa;
using Clock = std::chrono::steady_clock;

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
            bench::fill_events(*db);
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

// The process and its children (the web view's processes).
double tree_rss_mb(pid_t pid) {
    double sum = rss_mb(pid);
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
            sum += rss_mb(std::stoi(name));
    }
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

struct Launch {
    double first_paint_s = 0;
    double rss = 0;
    double tree_rss = 0;
};

Launch launch(Display* display, const test::SessionBus& bus, const Home& home) {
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
    auto deadline = start + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        auto windows = test::kesa_windows(display, pid);
        if (!windows.empty() && test::painted(display, windows[0])) {
            result.first_paint_s = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Settled: no CPU used for a second (the page has its answers and has drawn them).
    long last = cpu_ticks(pid);
    for (int quiet = 0; quiet < 10 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long now = cpu_ticks(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    result.rss = rss_mb(pid);
    result.tree_rss = tree_rss_mb(pid);
    ::kill(pid, SIGKILL);
    int raw;
    ::waitpid(pid, &raw, 0);
    if (result.first_paint_s == 0) {
        std::fprintf(stderr, "the window never painted\n");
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
    Home empty("empty", 0), large("large", 100'000);
    launch(display, bus, large);  // warms the file cache for both alike
    std::vector<double> rss_large, rss_empty, tree_large, tree_empty;
    bench::against_limit(
        state,
        [&] {
            Launch l = launch(display, bus, large);
            rss_large.push_back(l.rss);
            tree_large.push_back(l.tree_rss);
            return l.first_paint_s;
        },
        [&] {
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
    XCloseDisplay(display);
}

}  // namespace

BENCHMARK(BM_FirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
