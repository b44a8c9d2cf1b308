// What was typed in the real kesa binary's note editor right before the program ends is in the
// library afterwards: the window closed for good, SIGTERM and the tray's "quit", each with the
// core answering at once and with the library held by another connection while the saves queue
// (the program waits for them, and ends once they have their answers, with status 0). A library
// held past the end's bound: the program still ends within it, with a non-zero status, having
// kept what it could not store beside the library; the next start stores it and the file goes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <memory>
#include <tuple>

#include "store/schema.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

#include "window/tray_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kesa::test;

// A connection of the test's own to the program's library.
class Library {
  public:
    explicit Library(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Library() { sqlite3_close(db_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The live notes as (id, title), oldest first.
    std::vector<std::pair<std::string, std::string>> notes() {
        std::vector<std::pair<std::string, std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(
                db_, "SELECT id, title FROM notes WHERE deleted_at IS NULL ORDER BY rowid", -1,
                &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        sqlite3_finalize(stmt);
        return out;
    }

    std::string title_of(const std::string& id) {
        for (const auto& [note, title] : notes())
            if (note == id)
                return title;
        return "<no note " + id + ">";
    }

    // Holds the library's write lock until release(): every save of the program waits.
    void hold() { exec("BEGIN EXCLUSIVE"); }
    void release() { exec("COMMIT"); }

  private:
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    }

    sqlite3* db_ = nullptr;
};

enum class End { CloseWindow, Sigterm, SigtermTwice, TrayQuit };
// Whether the library is held from before the words are typed: not at all, until the program has
// begun to end, or until it has ended (past the end's bound).
enum class Hold { Free, UntilEnding, Throughout };

class CloseSaves : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        if (display_ == nullptr)
            GTEST_SKIP() << "no display (run inside scripts/session)";
    }

    void TearDown() override {
        for (Process& p : launched_) p.kill_if_running();
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    // One run: a new note gets a title, more words are typed into it, and the program is ended
    // at once after the last key. The note's title is then read back.
    void typed_then_ended(End end, Hold hold, const std::string& name) {
        // A bus of the run's own: its tray host and the program's names go with it.
        SessionBus bus;
        ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
        const fs::path home = tmp_.path() / name;
        const fs::path data_dir = home / ".local/share/Kesa/Kesa/data";
        {
            auto db = kesa::store::open_library_database(data_dir);
            ASSERT_TRUE(db.has_value()) << db.error().text;
            kesa::store::LocalSettings settings = kesa::store::default_local_settings();
            settings.setup_completed = true;
            settings.ui_language = "en";
            settings.close_to_tray = false;
            ASSERT_TRUE(kesa::store::save_local_settings(**db, settings).has_value());
        }
        std::unique_ptr<TrayHost> tray;
        if (end == End::TrayQuit) {
            tray = std::make_unique<TrayHost>(bus.address());
            ASSERT_TRUE(wait_for([&] { return tray->ready(); }));
        }
        launched_.push_back(spawn({KESA_BINARY}, program_env(home, bus.address()),
                                  tmp_.path() / (name + ".out"), tmp_.path() / (name + ".err")));
        Process& p = launched_.back();
        ASSERT_GT(p.pid, 0);
        auto err = [&] { return kesa::read_file(tmp_.path() / (name + ".err")).value_or(""); };
        ASSERT_TRUE(wait_for([&] {
            auto w = kesa_windows(display_, p.pid);
            return p.poll() ||
                   ((!tray || tray->has_item()) && w.size() == 1 && painted(display_, w[0]));
        })) << err();
        ASSERT_FALSE(p.poll()) << "ended early: " << err();
        const Window window = kesa_windows(display_, p.pid).at(0);
        ASSERT_EQ(xdotool("windowfocus --sync " + std::to_string(window)), 0);

        // Ctrl+N makes a note and gives its title the focus; keys typed before that may go
        // elsewhere, so a "K" is typed until the title holds one (it may come to hold more).
        Library library(data_dir / "kesa.db");
        ASSERT_TRUE(wait_for([&] {
            if (!library.notes().empty())
                return true;
            xdotool("key ctrl+n");
            return wait_until([&] { return !library.notes().empty(); }, std::chrono::seconds(5));
        })) << err();
        const std::string id = library.notes().back().first;
        ASSERT_TRUE(wait_for([&] {
            if (!library.title_of(id).empty())
                return true;
            xdotool("type K");
            return wait_until([&] { return !library.title_of(id).empty(); },
                              std::chrono::seconds(2));
        })) << err();
        // The title without the leading "K"s.
        auto typed = [&] {
            std::string title = library.title_of(id);
            return title.substr(std::min(title.size(), title.find_first_not_of('K')));
        };

        if (hold != Hold::Free)
            library.hold();
        const std::string words = " alpha beta gamma delta";
        ASSERT_EQ(xdotool("type --delay 15 '" + words + "'"), 0);
        switch (end) {
            case End::CloseWindow:
                request_close(display_, window);
                break;
            case End::Sigterm:
            case End::SigtermTwice:
                ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
                break;
            case End::TrayQuit:
                ASSERT_TRUE(tray->click("Quit"));
                break;
        }
        // The window goes as soon as the program begins to end; the saves still wait.
        EXPECT_TRUE(wait_for([&] { return p.poll() || !viewable(display_, window); }));
        if (end == End::SigtermTwice)
            ::kill(p.pid, SIGTERM);
        if (hold == Hold::UntilEnding)
            library.release();
        ASSERT_TRUE(wait_for([&] { return p.poll().has_value(); })) << "did not end: " << err();
        const fs::path kept = data_dir / "kesa-unsaved.json";
        if (hold != Hold::Throughout) {
            EXPECT_EQ(*p.status, 0) << err();
            EXPECT_EQ(typed(), words) << library.title_of(id) << "\n" << err();
            EXPECT_EQ(err().find("Kesa warning: ended before"), std::string::npos) << err();
            EXPECT_FALSE(fs::exists(kept));
            return;
        }
        // The saves cannot land: the program ends by its bound anyway (the library stays held, so
        // only the bound ends it), says that not everything was stored, and keeps what was not
        // beside the library, for its owner alone. How long the end took is the machine's: the
        // bound itself is the program's 10 s, and a busy machine adds its own time to it.
        EXPECT_NE(*p.status, 0) << err();
        EXPECT_NE(err().find("Kesa warning: ended before every change was stored"),
                  std::string::npos)
            << err();
        struct stat st {};
        ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << "nothing kept: " << err();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        library.release();
        EXPECT_NE(typed(), words) << library.title_of(id);

        // The next start stores it, and the file goes.
        launched_.push_back(spawn({KESA_BINARY}, program_env(home, bus.address()),
                                  tmp_.path() / (name + "-again.out"),
                                  tmp_.path() / (name + "-again.err")));
        Process& again = launched_.back();
        auto err_again = [&] {
            return kesa::read_file(tmp_.path() / (name + "-again.err")).value_or("");
        };
        EXPECT_TRUE(wait_for([&] {
            return again.poll() || (typed() == words && !fs::exists(kept));
        })) << library.title_of(id)
            << "\n"
            << err_again();
        EXPECT_FALSE(again.poll()) << err_again();
        EXPECT_EQ(library.notes().size(), 1u) << "a copy was made";
        std::vector<Window> shown;
        ASSERT_TRUE(wait_for([&] {
            shown = kesa_windows(display_, again.pid);
            return again.poll() || (shown.size() == 1 && viewable(display_, shown[0]));
        })) << err_again();
        ASSERT_EQ(shown.size(), 1u) << err_again();
        request_close(display_, shown[0]);
        ASSERT_TRUE(wait_for([&] { return again.poll().has_value(); })) << err_again();
        EXPECT_EQ(*again.status, 0) << err_again();
    }

    Display* display_ = nullptr;
    TempDir tmp_;
    std::deque<Process> launched_;  // stable references
};

TEST_F(CloseSaves, WhatWasTypedLastIsStoredWhenTheProgramEnds) {
    const std::vector<std::tuple<End, Hold, const char*>> runs = {
        {End::CloseWindow, Hold::Free, "close"},
        {End::CloseWindow, Hold::UntilEnding, "close-held"},
        {End::Sigterm, Hold::Free, "sigterm"},
        {End::Sigterm, Hold::UntilEnding, "sigterm-held"},
        {End::TrayQuit, Hold::Free, "tray-quit"},
        {End::TrayQuit, Hold::UntilEnding, "tray-quit-held"},
    };
    for (const auto& [end, hold, name] : runs) {
        SCOPED_TRACE(name);
        typed_then_ended(end, hold, name);
    }
}

TEST_F(CloseSaves, WhatWasTypedLastIsKeptWhenTheLibraryIsHeldPastTheBound) {
    const std::vector<std::pair<End, const char*>> runs = {
        {End::TrayQuit, "tray-quit-held-throughout"},
        {End::Sigterm, "sigterm-held-throughout"},
        {End::SigtermTwice, "sigterm-twice-held-throughout"},
        {End::CloseWindow, "close-held-throughout"},
    };
    for (const auto& [end, name] : runs) {
        SCOPED_TRACE(name);
        typed_then_ended(end, Hold::Throughout, name);
    }
}

}  // namespace
