// A library database in a temporary folder, with helpers that write raw rows and read back the
// whole library as text, so that a test can tell that a refused change left no trace.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace kesa::actions::test {

class LibraryTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with db still null.
    void SetUp() override {
        auto opened = store::open_library_database(dir.path() / "data");
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        db = *opened;
    }

    // Holds the lock for this one statement and drops it on return; the tests call it outside any
    // guard of their own. A failing ASSERT_TRUE leaves only this helper: the test is marked failed
    // but goes on with its next line.
    template <class... Args>
    void run(const std::string& sql, const Args&... args) {
        auto guard = db->lock();
        auto result = guard.conn().run(sql, args...);
        ASSERT_TRUE(result.has_value()) << result.error().text << "\n" << sql;
    }

    // Reads the first column of the first row. A statement that does not prepare, a result without
    // rows and a NULL value all give nullopt, so expecting nullopt does not prove that the row
    // exists.
    std::optional<int64_t> query_int(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard.conn().prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::nullopt;
        return stmt->opt_int64(0);
    }
    std::optional<std::string> query_text(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard.conn().prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::nullopt;
        return stmt->opt_text(0);
    }

    // Every row of the tables commands change, one line per row, in key order.
    std::string dump() {
        // A change in a table left out here, such as event_exceptions, does not show in the dump.
        static const char* kQueries[] = {
            "SELECT * FROM notes ORDER BY id",
            "SELECT * FROM note_text ORDER BY note_id",
            "SELECT note_id,title,body,transcript FROM note_search ORDER BY note_id",
            "SELECT * FROM folders ORDER BY id",
            "SELECT * FROM events ORDER BY id",
            "SELECT * FROM receipts ORDER BY command_id, generation",
            "SELECT * FROM commands ORDER BY id",
        };
        std::string out;
        auto guard = db->lock();
        for (const char* sql : kQueries) {
            sqlite3_stmt* stmt = nullptr;
            // The raw statement tells its column count at run time, so SELECT * also covers
            // columns added to the schema later.
            if (sqlite3_prepare_v2(guard.conn().raw(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
                ADD_FAILURE() << sqlite3_errmsg(guard.conn().raw()) << " " << sql;
                // SQLite leaves stmt null when preparing fails, so there is nothing to finalize;
                // the remaining tables are still dumped.
                continue;
            }
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    const unsigned char* text = sqlite3_column_text(stmt, i);
                    // Values are quoted and NULL is not, which keeps NULL, empty text and the text
                    // NULL apart: NULL|, ''| and 'NULL'|. The text is copied at once because the
                    // next step invalidates the pointer.
                    out += text ? "'" + std::string(reinterpret_cast<const char*>(text)) + "'|"
                                : std::string("NULL|");
                }
                out += "\n";
            }
            sqlite3_finalize(stmt);
            // Written for a table without rows too, so a row cannot seem to belong to the
            // neighbouring table.
            out += "--\n";
        }
        return out;
    }

    // Notes of the user (kind NOTE) with the fields the tests look at.
    void insert_note(const std::string& id, const std::string& title, const std::string& body,
                     int64_t revision = 1, std::optional<std::string> folder = std::nullopt,
                     std::optional<int64_t> deleted_at = std::nullopt) {
        run("INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,"
            "deleted_at,kind) VALUES(?1,?2,?3,0,0,?4,10,?5,'NOTE')",
            id, title, folder, revision, deleted_at);
        // The text row names the note by id, so the note goes in first. Neither statement writes
        // note_search.
        run("INSERT INTO note_text(note_id,body) VALUES(?1,?2)", id, body);
    }
    // The optional arguments come in another order than in insert_note: deleted_at stands before
    // revision here. Both are integers, so swapped values still compile.
    void insert_folder(const std::string& id, const std::string& name,
                       std::optional<int64_t> deleted_at = std::nullopt, int64_t revision = 1,
                       std::optional<std::string> system_kind = std::nullopt) {
        run("INSERT INTO folders(id,name,system_kind,revision,updated_at,deleted_at) "
            "VALUES(?1,?2,?3,?4,10,?5)",
            id, name, system_kind, revision, deleted_at);
    }
    void insert_event(const std::string& id, const std::string& title, const std::string& date,
                      std::optional<std::string> time = std::nullopt, std::string kind = "EVENT",
                      int64_t revision = 1, std::optional<std::string> folder = std::nullopt,
                      std::optional<std::string> person_key = std::nullopt,
                      std::optional<int64_t> birth_year = std::nullopt) {
        // The zone goes with the time: "10:00" is stored with Europe/Berlin, while an event
        // without a time has NULL in both columns.
        std::optional<std::string> zone;
        if (time)
            zone = "Europe/Berlin";
        run("INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,person_key,"
            "folder_id,birth_year,additional_reminder_minutes_json,revision,updated_at) "
            "VALUES(?1,?2,?3,?4,?5,60,?6,?7,?8,?9,?10,'[]',?11,10)",
            id, title, date, time, zone,
            kind == "BIRTHDAY" ? std::optional<std::string>("FREQ=YEARLY") : std::nullopt, kind,
            person_key, folder, birth_year, revision);
    }
    void insert_command(const std::string& id, int32_t generation = 1, bool cancelled = false,
                        const std::string& note_id = "") {
        // Without a note id the command gets a note of its own: "c2" belongs to "note-c2".
        std::string note = note_id.empty() ? "note-" + id : note_id;
        // OR IGNORE lets several commands share one note; a note that is already there keeps its
        // row as it is.
        run("INSERT OR IGNORE INTO notes(id,title,pinned,duration_ms,revision,updated_at,kind) "
            "VALUES(?1,'',0,0,1,10,'COMMAND')",
            note);
        run("INSERT INTO commands(id,note_id,mode,captured_at,zone,locale,transcript,generation,"
            "cancelled,state,updated_at) VALUES(?1,?2,'COMMAND','2024-03-05T14:07:09+01:00',"
            "'Europe/Berlin','ru','t',?3,?4,'processing',10)",
            id, note, generation, cancelled ? 1 : 0);
    }

    // Declared before db, so it is destroyed after it: the fixture lets go of the database before
    // its folder is removed.
    kesa::test::TempDir dir;
    std::shared_ptr<store::Database> db;
};

}  // namespace kesa::actions::test
