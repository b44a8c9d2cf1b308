/*
 * Exercises edits that touch part of a repeating event: splitting it at a date, cutting off its
 * tail, and replacing, cancelling or restoring single occurrences. Each test inserts a series,
 * calls the edit on the database, then reads the events and event_exceptions rows back with SQL.
 * An exception row is keyed by the series and the original date, and points to a replacement event
 * or, when that is NULL, marks a cancellation. Removed events keep their row with deleted_at set,
 * and the revision counters show which edits touched a series.
 */
#include <gtest/gtest.h>

#include "calendar/series_edits.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

class SeriesEdits : public test::LibraryTest {
  protected:
    // A rule of nullopt makes the input a one-off event.
    SaveEventInput input(std::optional<std::string> rule, std::string date = "2025-03-24") {
        SaveEventInput in;
        in.title = "Standup";
        in.date = std::move(date);
        in.durationMinutes = 30;
        in.rrule = std::move(rule);
        return in;
    }
    // Gives nullopt when the event's rrule is NULL.
    std::optional<std::string> rule_of(const std::string& id) {
        return query_text("SELECT rrule FROM events WHERE id='" + id + "'");
    }
};

TEST_F(SeriesEdits, SplitCarriesTheRemainingCount) {
    struct Case {
        const char* split;
        std::string input_rule;
        std::string new_rule;
    };
    // The series runs weekly from March 3. Before March 24 lie the 3rd, 10th and 17th, so 10 - 3 =
    // 7 remain. By May 19 all ten are used up, and the remainder is raised to 1. An input count
    // that differs from the stored one, such as 4, is taken as the user's own choice and kept.
    const Case cases[] = {
        {"2025-03-24", "FREQ=WEEKLY;COUNT=10", "FREQ=WEEKLY;COUNT=7"},
        {"2025-05-19", "FREQ=WEEKLY;COUNT=10", "FREQ=WEEKLY;COUNT=1"},
        {"2025-03-24", "FREQ=WEEKLY;COUNT=4", "FREQ=WEEKLY;COUNT=4"},
        {"2025-03-24", "FREQ=DAILY", "FREQ=DAILY"},
    };
    for (const auto& c : cases) {
        // Each case inserts the id "s" again, so the rows of the previous one must go first.
        exec("DELETE FROM events");
        insert({.id = "s", .date = "2025-03-03", .rrule = "FREQ=WEEKLY;COUNT=10"});
        auto made = split_series(*db, "s", c.split, input(c.input_rule));
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_NE(made->id, "s");
        EXPECT_EQ(made->rrule, c.new_rule) << c.split << " " << c.input_rule;
        EXPECT_EQ(made->revision, 1);
        // The old series ends on the day before the split, for example 20250323 for March 24, and
        // its COUNT gives way to UNTIL.
        auto d = parse_date(c.split).value() - std::chrono::days{1};
        EXPECT_EQ(rule_of("s"), "FREQ=WEEKLY;UNTIL=" + format_compact_date(d));
        EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='s'"), 2);
    }
}

// With no occurrence before the split there is nothing to leave behind, so the series itself is
// edited, keeps its id and gets the full count.
TEST_F(SeriesEdits, SplitOnOrBeforeTheStartEditsInPlace) {
    insert({.id = "s", .date = "2025-03-03", .rrule = "FREQ=WEEKLY;COUNT=10"});
    insert({.id = "r", .date = "2025-03-12"});
    insert_exception("s", "2025-03-10", std::string("r"));
    auto in = input("FREQ=DAILY;COUNT=10", "2025-03-03");
    auto same = split_series(*db, "s", "2025-03-03", in);
    ASSERT_TRUE(same) << same.error().text;
    EXPECT_EQ(same->id, "s");
    EXPECT_EQ(same->rrule, "FREQ=DAILY;COUNT=10");
    EXPECT_EQ(same->revision, 2);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM event_exceptions"), 0);  // on or after the split

    insert_exception("s", "2025-03-01", std::nullopt);
    ASSERT_TRUE(split_series(*db, "s", "2025-03-02", in));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM event_exceptions"), 1);  // before it, kept
    // Without a rule the event no longer repeats, so even the exception before the split, which
    // the previous edit kept, is removed.
    ASSERT_TRUE(split_series(*db, "s", "2025-03-02", input(std::nullopt, "2025-03-03")));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM event_exceptions"), 0);
    EXPECT_EQ(rule_of("s"), std::nullopt);
}

TEST_F(SeriesEdits, SplitBordersAndErrors) {
    insert({.id = "s", .date = "2025-03-03", .rrule = "FREQ=WEEKLY"});
    insert({.id = "plain", .date = "2025-03-03"});
    insert({.id = "gone", .date = "2025-03-03", .deleted_at = 4});
    // Two exceptions on either side of the border: the split on March 17 keeps the one of the 16th
    // and drops the one of the 17th itself.
    insert_exception("s", "2025-03-16", std::nullopt);
    insert_exception("s", "2025-03-17", std::nullopt);
    auto made = split_series(*db, "s", "2025-03-17", input(std::nullopt, "2025-03-18"));
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->rrule);
    // The new event starts on the date from the input, not on the split date.
    EXPECT_EQ(made->date, "2025-03-18");
    EXPECT_EQ(query_text("SELECT original_date FROM event_exceptions"), "2025-03-16");

    // A plain event has no tail to split off, so it is edited in place even though the split date
    // is after its start.
    ASSERT_TRUE(split_series(*db, "plain", "2025-03-10", input(std::nullopt)));
    EXPECT_EQ(rule_of("plain"), std::nullopt);
    EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='plain'"), 2);

    auto bad_title = input(std::nullopt);
    bad_title.title = " ";
    // The title is checked before the series is looked up, and the next line shows that the split
    // date is checked before the title.
    EXPECT_EQ(split_series(*db, "nope", "2025-03-10", bad_title).error().text, "Invalid title");
    EXPECT_EQ(split_series(*db, "nope", "2025-3-10", bad_title).error().text, "Invalid split_date");
    // A deleted series counts as missing.
    EXPECT_EQ(split_series(*db, "gone", "2025-03-10", input(std::nullopt)).error().text,
              "Series not found");
    EXPECT_EQ(truncate_series(*db, "gone", "2025-03-10").error().text, "Series not found");
    EXPECT_EQ(truncate_series(*db, "s", "x").error().text, "Invalid split_date");
}

TEST_F(SeriesEdits, CancelFollowing) {
    insert({.id = "s", .date = "2025-03-03", .rrule = "FREQ=WEEKLY;COUNT=5"});
    // The replacement stands on March 18 but belongs to the occurrence of the 17th. The original
    // date decides that it falls into the cut.
    insert({.id = "r", .date = "2025-03-18"});
    insert_exception("s", "2025-03-17", std::string("r"));
    ASSERT_TRUE(truncate_series(*db, "s", "2025-03-17"));
    EXPECT_EQ(rule_of("s"), "FREQ=WEEKLY;UNTIL=20250316");
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='r'"));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM event_exceptions"), 0);

    // Cutting at the first occurrence would leave an empty series, so the event itself is deleted.
    ASSERT_TRUE(truncate_series(*db, "s", "2025-03-03"));
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='s'"));
    insert({.id = "plain", .date = "2025-03-03"});
    // An event without a rule is deleted whatever the date, here one years after it.
    ASSERT_TRUE(truncate_series(*db, "plain", "2030-01-01"));
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='plain'"));
}

TEST_F(SeriesEdits, ExceptionStatesOfOneDate) {
    insert(
        {.id = "s", .date = "2025-03-03", .time = "09:00", .zone = "UTC", .rrule = "FREQ=WEEKLY"});
    const std::string date = "2025-03-10";
    auto in = input(std::nullopt, "2025-03-11");
    // Tells three states of one date apart: the id of its replacement, "cancelled" for a row
    // without one, and "none" when there is no row.
    auto state = [&] {
        auto r = query_text(
            "SELECT COALESCE(replacement_event_id,'cancelled') FROM "
            "event_exceptions WHERE event_id='s' AND original_date='" +
            date + "'");
        return r.value_or("none");
    };

    auto first = save_occurrence_replacement(*db, "s", date, in);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->revision, 1);
    EXPECT_EQ(first->date, "2025-03-11");
    EXPECT_EQ(state(), first->id);
    // Saving again updates the same replacement event instead of adding another.
    auto second = save_occurrence_replacement(*db, "s", date, in);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->revision, 2);

    // The exception row stays as a cancellation, while the replacement it pointed to is deleted.
    ASSERT_TRUE(cancel_one_occurrence(*db, "s", date));
    EXPECT_EQ(state(), "cancelled");
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='" + first->id + "'"));
    ASSERT_TRUE(cancel_one_occurrence(*db, "s", date));
    EXPECT_EQ(state(), "cancelled");

    // The cancellation dropped the link to the first replacement, so a new event is made and the
    // first stays deleted.
    auto third = save_occurrence_replacement(*db, "s", date, in);
    ASSERT_TRUE(third);
    EXPECT_NE(third->id, first->id);
    EXPECT_EQ(state(), third->id);
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='" + first->id + "'"));

    // A replacement deleted on its own comes back with the next edit.
    exec("UPDATE events SET deleted_at=1 WHERE id='" + third->id + "'");
    // Here the exception row still points to the deleted event, so that event is reused.
    auto revived = save_occurrence_replacement(*db, "s", date, in);
    ASSERT_TRUE(revived);
    EXPECT_EQ(revived->id, third->id);

    {
        // The edit check works on a bare connection, so the test takes the lock itself; the block
        // releases it before the next call on the database. The check is true for the series and
        // also for the replacement event.
        auto guard = db->lock();
        EXPECT_TRUE(event_has_occurrence_edits(guard.conn(), "s").value());
        EXPECT_TRUE(event_has_occurrence_edits(guard.conn(), third->id).value());
        EXPECT_FALSE(event_has_occurrence_edits(guard.conn(), "nothing").value());
    }
    ASSERT_TRUE(restore_event_exceptions(*db, "s"));
    EXPECT_EQ(state(), "none");
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='" + third->id + "'"));
    // Seven changes of the series' exceptions, seven revisions.
    EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='s'"), 8);
    ASSERT_TRUE(restore_event_exceptions(*db, "nope"));
}

TEST_F(SeriesEdits, OccurrenceInputIsChecked) {
    insert({.id = "s", .date = "2025-03-03", .rrule = "FREQ=WEEKLY"});
    auto in = input(std::nullopt, "2025-03-11");
    in.time = "09:00";
    // Both a negative offset and one of 20000 are refused.
    in.reminders = {-5};
    EXPECT_EQ(save_occurrence_replacement(*db, "s", "2025-03-10", in).error().text,
              "Invalid reminder offset");
    in.reminders = {20000};
    EXPECT_EQ(save_occurrence_replacement(*db, "s", "2025-03-10", in).error().text,
              "Invalid reminder offset");
    in.reminders = {15, 15};
    in.title = "";
    // With both the title and the date bad, the title is reported first.
    EXPECT_EQ(save_occurrence_replacement(*db, "s", "bad", in).error().text, "Invalid title");
    in.title = "T";
    EXPECT_EQ(save_occurrence_replacement(*db, "s", "bad", in).error().text,
              "Invalid original_date");
    EXPECT_FALSE(save_occurrence_replacement(*db, "missing", "2025-03-10", in));
    EXPECT_FALSE(cancel_one_occurrence(*db, "missing", "2025-03-10"));
    // The failed calls must leave no stray replacement behind; just the series exists.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM events"), 1);
    auto ok = save_occurrence_replacement(*db, "s", "2025-03-10", in);
    ASSERT_TRUE(ok);
    // The repeated 15 collapses into the main reminder, leaving nothing for the additional ones.
    EXPECT_EQ(ok->reminderMinutes, 15);
    EXPECT_TRUE(ok->additionalReminders.empty());
    ASSERT_TRUE(cancel_one_occurrence(*db, "s", "not a date"));
}

}  // namespace
}  // namespace kesa::calendar
