// A library database in a temporary folder, and helpers that write raw rows as sync or a
// restore could have stored them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "calendar/time_zones.hpp"
#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace kesa::calendar::test {

// Throws on a malformed date, so a typo in a test stops it there instead of passing an empty value
// on.
inline Date D(std::string_view text) {
    auto d = parse_date(text);
    if (!d)
        throw std::runtime_error("bad test date " + std::string(text));
    return *d;
}

// Makes the computer's zone a fixed one for the test's lifetime.
class ComputerZone {
  public:
    explicit ComputerZone(std::string name) { set_computer_zone_for_testing(std::move(name)); }
    // Passing no name removes the override, so the fixed zone does not leak into later tests. Keep
    // the object in a named variable: a temporary would restore the zone at once.
    ~ComputerZone() { set_computer_zone_for_testing(std::nullopt); }
};

// The defaults make a valid all-day event, so a test names only the columns it cares about.
// Designated initializers must follow the order of declaration here. Dates are plain text and
// numbers 64 bits wide so that rows the loader must reject, such as a duration of 3000000000, can
// be stored too.
struct RawEvent {
    std::string id = "e";
    std::string title = "Event";
    std::string date = "2025-03-10";
    std::optional<std::string> time = std::nullopt;
    std::optional<std::string> zone = std::nullopt;
    int64_t duration = 60;
    std::optional<std::string> rrule = std::nullopt;
    std::string kind = "EVENT";
    std::optional<int64_t> birth_year = std::nullopt;
    std::optional<int64_t> reminder = std::nullopt;
    std::string additional = "[]";
    int64_t revision = 1;
    int64_t updated_at = 1000;
    std::optional<int64_t> deleted_at = std::nullopt;
    std::optional<std::string> location = std::nullopt;
    std::optional<std::string> notes = std::nullopt;
};

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::open_library_database(dir.path() / "data");
        // A fatal failure in SetUp makes gtest skip the test body, so db is not used when opening
        // failed.
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        db = *opened;
    }

    // Writes the row directly, without the checks and normalising of save_event. Columns missing
    // from the statement, such as folder_id, have to be set afterwards through exec.
    void insert(const RawEvent& e) {
        auto guard = db->lock();
        auto result = guard.conn().run(
            "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,birth_year,"
            "reminder_minutes,additional_reminder_minutes_json,revision,updated_at,deleted_at,"
            "location,notes) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
            e.id, e.title, e.date, e.time, e.zone, e.duration, e.rrule, e.kind, e.birth_year,
            e.reminder, e.additional, e.revision, e.updated_at, e.deleted_at, e.location, e.notes);
        ASSERT_TRUE(result.has_value()) << result.error().text;
    }

    // Without a replacement the column becomes NULL, which marks the occurrence as cancelled; with
    // one, that event stands in for the original date.
    void insert_exception(const std::string& series, const std::string& date,
                          std::optional<std::string> replacement) {
        auto guard = db->lock();
        auto result = guard.conn().run(
            "INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
            "VALUES(?1,?2,?3)",
            series, date, replacement);
        ASSERT_TRUE(result.has_value()) << result.error().text;
    }

    void exec(const std::string& sql) {
        auto guard = db->lock();
        auto result = guard.conn().exec(sql);
        ASSERT_TRUE(result.has_value()) << result.error().text;
    }

    // One integer (or NULL as none) from a query.
    std::optional<int64_t> query_int(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard.conn().prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::nullopt;
        return stmt->opt_int64(0);
    }
    // Gives none for a NULL, but also when no row matches, so a check against nullopt alone does
    // not prove that the row exists.
    std::optional<std::string> query_text(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard.conn().prepare(sql);
        if (!stmt || !stmt->step().value_or(false))
            return std::nullopt;
        return stmt->opt_text(0);
    }

    // Declared before db because members are destroyed in reverse order: the fixture lets go of
    // the database before the folder is removed.
    kesa::test::TempDir dir;
    std::shared_ptr<store::Database> db;
};

}  // namespace kesa::calendar::test
