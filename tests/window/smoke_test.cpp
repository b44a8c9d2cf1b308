// The real kesa binary under the display with a temporary home and its own session bus: it
// starts, creates its data folder and database, shows its window; a second launch raises the
// first and ends; closing the window without a tray ends the program with status 0; a library
// that cannot be opened ends the start with its line, a dialog and status 101; Ctrl+Shift+D,
// pressed as a keyboard would, shows the hidden window with the quick capture open; a start in
// another session on the same library says in a dialog that the library is in use and ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "store/notes.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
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

int luminance(unsigned long pixel) {
    return static_cast<int>(
        (299 * ((pixel >> 16) & 0xff) + 587 * ((pixel >> 8) & 0xff) + 114 * (pixel & 0xff)) / 1000);
}

// The share of sample points that became clearly darker: the quick capture's scrim dims the
// whole page around its panel.
double darkened_share(const std::vector<unsigned long>& before,
                      const std::vector<unsigned long>& after) {
    if (before.empty() || before.size() != after.size())
        return 0;
    size_t darker = 0;
    for (size_t i = 0; i < before.size(); ++i)
        if (luminance(after[i]) + 12 < luminance(before[i]))
            ++darker;
    return static_cast<double>(darker) / static_cast<double>(before.size());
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

    // A finished set-up in English, so that a start shows the main screens, not the onboarding.
    void store_finished_setup() {
        auto db = kesa::store::open_library_database(data_dir_);
        ASSERT_TRUE(db.has_value()) << db.error().text;
        kesa::store::LocalSettings settings = kesa::store::default_local_settings();
        settings.setup_completed = true;
        settings.ui_language = "en";
        ASSERT_TRUE(kesa::store::save_local_settings(**db, settings).has_value());
    }

    // A start refused with a dialog of this title: no main window is shown, closing the dialog
    // ends it with the status given. Its standard error is handed back.
    std::string refused_with_dialog(Process& p, const std::string& name, const char* title,
                                    int status = 1) {
        std::vector<Window> dialog;
        EXPECT_TRUE(wait_until([&] {
            dialog = titled_windows(display_, p.pid, title);
            return p.poll() || (dialog.size() == 1 && viewable(display_, dialog[0]));
        })) << stderr_of(name);
        if (p.poll() || dialog.size() != 1) {
            ADD_FAILURE() << "ended without its dialog: " << stderr_of(name);
            return stderr_of(name);
        }
        for (Window w : kesa_windows(display_, p.pid))
            EXPECT_FALSE(viewable(display_, w)) << "the refused start shows its main window";
        request_close(display_, dialog[0]);
        EXPECT_TRUE(wait_until([&] { return p.poll().has_value(); })) << "did not end";
        EXPECT_EQ(p.status, status);
        return stderr_of(name);
    }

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

// A FIFO where the database should be once held the start in open() for good, deaf to SIGTERM.
// Started from the desktop, standard error goes nowhere: the same sentence is shown in a dialog
// (in the library's language, Russian when it cannot be read), and the library is left as it was.
TEST_F(Smoke, UnopenableLibraryEndsTheStartWithItsLineAndADialog) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& db);
        std::string line_end;  // the end of the startup line; empty for any
    };
    const fs::path db = data_dir_ / "kesa.db";
    const std::vector<Case> cases = {
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, ""},
        {"fifo",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         db.string() + " is not a regular file"},
        {"not a database",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             std::ofstream(p, std::ios::binary) << std::string(8192, 'k');
         },
         "file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(db, ec);
        c.make(db);
        const std::string bytes = fs::is_regular_file(db) ? read(db) : std::string();
        Process& p = launch(c.name);
        std::string err = refused_with_dialog(p, c.name, "Не удалось запустить Kesa", 101);
        ASSERT_FALSE(HasFailure());
        std::istringstream lines(err);
        std::string line;
        int startup_lines = 0;
        bool setup_line = false;
        const std::string prefix = "Kesa startup failed: could not open SQLite library: ";
        while (std::getline(lines, line)) {
            if (line.starts_with(prefix)) {
                ++startup_lines;
                if (!c.line_end.empty()) {
                    EXPECT_EQ(line.substr(prefix.size()), c.line_end);
                }
            }
            if (line.starts_with("Failed to setup app: "))
                setup_line = true;
            EXPECT_FALSE(line.starts_with("Kesa warning: tray")) << "ended before the tray";
        }
        EXPECT_EQ(startup_lines, 1) << err;
        EXPECT_TRUE(setup_line) << err;
        if (!bytes.empty()) {
            EXPECT_EQ(read(db), bytes) << "the failed start changed the library";
            EXPECT_FALSE(fs::exists(data_dir_ / "kesa.db-wal"));
        }
    }
}

// Another login or a remote session has a session bus of its own, where the bus name cannot hand
// the start over to the first program.
TEST_F(Smoke, AStartInAnotherSessionOnTheSameLibrarySaysItIsInUseAndEnds) {
    std::string note_id;
    ASSERT_NO_FATAL_FAILURE(store_finished_setup());
    {
        auto db = kesa::store::open_library_database(data_dir_);
        ASSERT_TRUE(db.has_value()) << db.error().text;
        auto note = kesa::store::insert_new_note(**db, "kept", std::nullopt);
        ASSERT_TRUE(note.has_value()) << note.error().text;
        note_id = note->id;
    }
    Process& first = launch("first");
    // The tray line comes after the library is held.
    ASSERT_TRUE(wait_until([&] {
        return first.poll() || stderr_of("first").find("Kesa warning: tray icon unavailable: ") !=
                                   std::string::npos;
    })) << stderr_of("first");
    ASSERT_FALSE(first.poll()) << "ended early: " << stderr_of("first");

    SessionBus other_bus;
    ASSERT_FALSE(other_bus.address().empty()) << "no dbus-daemon";
    launched_.push_back(spawn({KESA_BINARY}, program_env(tmp_.path() / "home", other_bus.address()),
                              tmp_.path() / "second.out", tmp_.path() / "second.err"));
    Process& second = launched_.back();
    ASSERT_GT(second.pid, 0);
    const std::string err = refused_with_dialog(second, "second", "The library is in use");
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(err.find("Kesa startup failed: The library in " + data_dir_.string() +
                       " is in use by another Kesa\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Failed to setup app: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Kesa warning: tray"), std::string::npos) << err;

    // The first program keeps its library; once it ends, the library holds what it held.
    EXPECT_FALSE(first.poll()) << stderr_of("first");
    auto windows = kesa_windows(display_, first.pid);
    ASSERT_EQ(windows.size(), 1u);
    request_close(display_, windows[0]);
    ASSERT_TRUE(wait_until([&] { return first.poll().has_value(); })) << "close did not end it";
    EXPECT_EQ(*first.status, 0);
    auto db = kesa::store::open_library_database(data_dir_);
    ASSERT_TRUE(db.has_value()) << db.error().text;
    auto note = kesa::store::read_note_detail(**db, note_id);
    ASSERT_TRUE(note.has_value() && note->has_value());
    EXPECT_EQ((*note)->title, "kept");
    auto settings = kesa::store::load_local_settings(**db);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->ui_language, "en");
}

// Something that is not a regular file under the lock file's name would let a second program
// run beside this one unseen: the start says so in a dialog, shows no main window and ends.
TEST_F(Smoke, ALockNameTakenByAFolderIsShownAndEndsTheStart) {
    ASSERT_NO_FATAL_FAILURE(store_finished_setup());
    fs::create_directories(data_dir_ / "kesa.lock");
    Process& p = launch("refused");
    const std::string err = refused_with_dialog(p, "refused", "The library cannot be opened");
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(err.find("Kesa startup failed: The lock file " + (data_dir_ / "kesa.lock").string() +
                       " of the library is not a regular file; remove it, then start Kesa "
                       "again\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Failed to setup app: "), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(data_dir_ / "kesa.lock"));
}

TEST_F(Smoke, ControlShiftDShowsTheHiddenWindowWithQuickCaptureOpen) {
    ASSERT_NO_FATAL_FAILURE(store_finished_setup());
    Process& p = launch("shortcut");
    ASSERT_TRUE(wait_until([&] {
        auto w = kesa_windows(display_, p.pid);
        return p.poll() || (w.size() == 1 && painted(display_, w[0]));
    })) << stderr_of("shortcut");
    ASSERT_FALSE(p.poll()) << "ended early: " << stderr_of("shortcut");
    Window window = kesa_windows(display_, p.pid).at(0);

    // The page as it stands once it has settled (two looks a second apart agree).
    std::vector<unsigned long> before = window_samples(display_, window, 16);
    wait_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::vector<unsigned long> now = window_samples(display_, window, 16);
            bool settled = now == before;
            before = std::move(now);
            return settled;
        },
        std::chrono::seconds(30));

    XUnmapWindow(display_, window);
    XFlush(display_);
    ASSERT_TRUE(wait_until([&] { return !viewable(display_, window); }));

    // The page subscribes to its events a moment after it first paints, so the press is
    // repeated until it shows; a second press while the capture is open leaves it open.
    bool shown = false;
    double share = 0;
    for (int attempt = 0; attempt < 20 && !shown && !p.poll(); ++attempt) {
        ASSERT_EQ(xdotool("key ctrl+shift+d"), 0) << "xdotool failed";
        shown = wait_until(
            [&] {
                share = darkened_share(before, window_samples(display_, window, 16));
                return viewable(display_, window) && share > 0.5;
            },
            std::chrono::seconds(3));
    }
    EXPECT_TRUE(viewable(display_, window)) << "the shortcut did not show the window";
    EXPECT_TRUE(shown) << "no quick capture over the page (darkened share " << share << ")";
    EXPECT_FALSE(p.poll()) << stderr_of("shortcut");
}

}  // namespace
