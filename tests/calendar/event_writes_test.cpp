/*
 * Exercises saving, deleting and restoring events against a real database. Inputs go through
 * save_event, and the results are checked both in the returned event and in the stored rows. Rows
 * that save_event would not produce are inserted raw through the fixture. Two columns tie the
 * tests together: revision grows by one with each write to a row, and the shared deleted_at stamp
 * records which replacements were deleted along with their series.
 */
#include <gtest/gtest.h>

#include "calendar/birthdays.hpp"
#include "calendar/event_writes.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

class EventWrites : public test::LibraryTest {
  protected:
    // A valid all-day event that does not repeat: with no time set, the zone plays no part and
    // negative reminder offsets are allowed.
    SaveEventInput input(std::string title = "Dentist") {
        SaveEventInput in;
        in.title = std::move(title);
        in.date = "2025-03-10";
        in.durationMinutes = 45;
        return in;
    }
};

// Some cases break two fields at once, so the message shows which check comes first. A blank title
// wins over the date "x", and the date 2025-02-30 wins over the time 25:00.
TEST_F(EventWrites, ValidationMessagesInOrder) {
    struct Case {
        const char* name;
        std::function<void(SaveEventInput&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"blank title",
         [](auto& in) {
             in.title = "   ";
             in.date = "x";
         },
         "Invalid title"},
        {"bad date",
         [](auto& in) {
             in.date = "2025-02-30";
             in.time = "25:00";
         },
         "Invalid date"},
        {"bad time", [](auto& in) { in.time = " 09:00"; }, "Invalid time"},
        {"bad zone",
         [](auto& in) {
             in.time = "09:00";
             // Zone names are matched with their exact case.
             in.zone = "europe/moscow";
         },
         "Invalid timezone"},
        {"bad rule", [](auto& in) { in.rrule = "FREQ=DAILY;"; }, "Invalid recurrence component"},
        {"birth year on an event",
         [](auto& in) {
             in.birthYear = 1990;
             in.reminders = {-5};
         },
         "Invalid birth year"},
        {"negative offset on a timed event",
         [](auto& in) {
             in.time = "09:00";
             in.reminders = {-5};
         },
         "Invalid reminder offset"},
        {"birth year 0",
         [](auto& in) {
             in.birthday = true;
             in.birthYear = 0;
         },
         "Invalid birth year"},
        {"birth year 10000",
         [](auto& in) {
             in.birthday = true;
             in.birthYear = 10000;
         },
         "Invalid birth year"},
        {"missing event", [](auto& in) { in.existingId = "nope"; }, "Event not found"},
    };
    for (const auto& c : cases) {
        auto in = input();
        c.change(in);
        auto r = save_event(*db, in);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
    }
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM events"), 0);
    // The two cases with a birthday and a bad year must fail before the birthdays folder is
    // created.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM folders"), 0);
}

TEST_F(EventWrites, StoredFormsComeBack) {
    auto in = input("  Dentist  ");
    in.time = "09:30";
    // Above the limit of 7 * 24 * 60 = 10080 minutes, so it is stored as one week rather than
    // refused. The location is likewise cut to 240 characters instead of causing an error.
    in.durationMinutes = 20000;
    in.location = std::string(300, 'l');
    in.notes = "   ";
    in.colorTone = " sky ";
    in.reminders = {15, 60, 15};
    auto first = save_event(*db, in);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->title, "Dentist");
    // A timed event without a zone gets UTC.
    EXPECT_EQ(first->zone, "UTC");
    EXPECT_EQ(first->durationMinutes, 10080);
    EXPECT_EQ(first->location->size(), 240u);
    EXPECT_FALSE(first->notes);
    EXPECT_EQ(first->colorTone, "Sky");
    // Repeats are dropped first, turning {15, 60, 15} into {15, 60}. The first offset then goes
    // into its own column and the rest into the JSON list.
    EXPECT_EQ(first->reminderMinutes, 15);
    EXPECT_EQ(first->additionalReminders, std::vector<int32_t>{60});
    EXPECT_EQ(first->revision, 1);
    EXPECT_EQ(first->id.size(), 36u);
    // Index 14 of the UUID text is its version digit; new events get version 7, unlike the fixed
    // version 3 id of the birthdays folder.
    EXPECT_EQ(first->id[14], '7');

    // Without existingId each save creates a new event, even from the same input.
    auto second = save_event(*db, in);
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);

    in.existingId = first->id;
    // A blank time makes the event all-day, and the valid zone given with it is dropped as well.
    in.time = "  ";
    in.zone = "Europe/Berlin";
    in.reminders = {};
    auto updated = save_event(*db, in);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(updated->revision, 2);
    EXPECT_FALSE(updated->time);
    EXPECT_FALSE(updated->zone);
    EXPECT_FALSE(updated->reminderMinutes);
    EXPECT_EQ(query_text("SELECT additional_reminder_minutes_json FROM events WHERE id='" +
                         first->id + "'"),
              "[]");
}

TEST_F(EventWrites, BirthdayRulesAndFolder) {
    auto in = input("Анна");
    in.birthday = true;
    // For a birthday the time, zone, rule and colour are discarded rather than checked, so even a
    // zone that does not exist causes no error. The offset -900 passes for the same reason: it is
    // judged after the time is gone, whereas a timed event would be refused.
    in.time = "09:00";
    in.zone = "Mars/Olympus";
    in.rrule = "FREQ=DAILY";
    in.colorTone = "Sky";
    in.birthYear = 1990;
    in.reminders = {-900};
    auto saved = save_event(*db, in);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(saved->kind, "BIRTHDAY");
    EXPECT_FALSE(saved->time);
    EXPECT_FALSE(saved->zone);
    EXPECT_EQ(saved->rrule, "FREQ=YEARLY");
    EXPECT_FALSE(saved->colorTone);
    EXPECT_EQ(saved->folderId, birthdays_folder_id());
    EXPECT_EQ(saved->personKey, "анна");
    EXPECT_EQ(saved->birthYear, 1990);
    // No WHERE is needed in these folder queries, because saving the birthday created the only
    // folder row.
    EXPECT_EQ(query_int("SELECT revision FROM folders"), 1);

    // A deleted folder is revived with one more revision; its name stays.
    exec("UPDATE folders SET deleted_at=5, name='Renamed'");
    // existingId is unset, so this adds a second birthday and touches the folder again.
    in.birthYear.reset();
    auto again = save_event(*db, in);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->birthYear);
    EXPECT_EQ(query_int("SELECT revision FROM folders"), 2);
    EXPECT_EQ(query_text("SELECT name FROM folders"), "Renamed");
    EXPECT_EQ(query_int("SELECT deleted_at FROM folders"), std::nullopt);
    auto third = save_event(*db, in);
    ASSERT_TRUE(third);
    // The folder is live this time, so saving a birthday leaves its row and revision alone.
    EXPECT_EQ(query_int("SELECT revision FROM folders"), 2);

    // Turning it into an ordinary event leaves the folder and the person.
    SaveEventInput plain = input("Анна");
    // birthday is false in the plain input, and the save replaces the whole event, so what
    // belonged to the birthday is cleared.
    plain.existingId = saved->id;
    auto changed = save_event(*db, plain);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->kind, "EVENT");
    EXPECT_FALSE(changed->personKey);
    EXPECT_FALSE(changed->folderId);
    EXPECT_FALSE(changed->birthYear);
}

TEST_F(EventWrites, FolderOfAnOrdinaryEventStays) {
    exec("INSERT INTO folders(id,name,revision,updated_at) VALUES('f1','Work',1,1)");
    exec("INSERT INTO folders(id,name,system_kind,revision,updated_at) VALUES('" +
         birthdays_folder_id() + "','B','BIRTHDAYS',1,1)");
    insert({.id = "in-work"});
    insert({.id = "in-birthdays"});
    // RawEvent has no folder field, so the folder is set once the rows exist.
    exec("UPDATE events SET folder_id='f1' WHERE id='in-work'");
    exec("UPDATE events SET folder_id='" + birthdays_folder_id() + "' WHERE id='in-birthdays'");
    for (const char* id : {"in-work", "in-birthdays"}) {
        auto in = input();
        in.existingId = id;
        ASSERT_TRUE(save_event(*db, in));
    }
    EXPECT_EQ(query_text("SELECT folder_id FROM events WHERE id='in-work'"), "f1");
    // Saving an ordinary event takes it out of the birthdays folder, while a folder of the user's
    // own is kept.
    EXPECT_EQ(query_text("SELECT folder_id FROM events WHERE id='in-birthdays'"), std::nullopt);
}

TEST_F(EventWrites, RemovingTheRuleForgetsExceptions) {
    insert({.id = "s", .rrule = "FREQ=WEEKLY"});
    insert({.id = "r1", .date = "2025-03-18"});
    insert({.id = "r2", .date = "2025-03-25"});
    insert_exception("s", "2025-03-17", std::string("r1"));
    insert_exception("s", "2025-03-24", std::string("r2"));
    insert_exception("s", "2025-03-31", std::nullopt);

    auto in = input();
    in.existingId = "s";
    in.rrule = "FREQ=DAILY";
    ASSERT_TRUE(save_event(*db, in));
    // Changing one rule for another keeps the exceptions; only removing the rule drops them.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM event_exceptions"), 3);

    // A rule of spaces counts as no rule.
    in.rrule = "  ";
    auto saved = save_event(*db, in);
    ASSERT_TRUE(saved);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM event_exceptions"), 0);
    // The two replacements went from revision 1 to 2 and are marked deleted, not removed. The
    // third exception was a plain cancellation and had no event to mark.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM events WHERE deleted_at IS NOT NULL AND revision=2"),
              2);
    // The series and both replacements are written with one timestamp, as a single change.
    EXPECT_EQ(query_int("SELECT COUNT(DISTINCT updated_at) FROM events"), 1);
}

TEST_F(EventWrites, UpdatingADeletedEventReportsItMissing) {
    insert({.id = "gone", .deleted_at = 9});
    auto in = input();
    in.existingId = "gone";
    auto r = save_event(*db, in);
    ASSERT_FALSE(r);
    // Differs from "Event not found" for an unknown id: the row exists and is updated to revision
    // 2, but it stays deleted, so reading the live event back finds nothing.
    EXPECT_EQ(r.error().text, "Saved event missing");
    EXPECT_EQ(query_int("SELECT revision FROM events"), 2);
    EXPECT_EQ(query_int("SELECT deleted_at FROM events"), 9);
}

TEST_F(EventWrites, DeleteAndRestoreASeries) {
    insert({.id = "s", .rrule = "FREQ=WEEKLY"});
    insert({.id = "r1", .date = "2025-03-18"});
    // Already deleted before the series is, with its own stamp, so neither deleting nor restoring
    // the series may touch it.
    insert({.id = "r2", .date = "2025-03-25", .revision = 3, .deleted_at = 50});
    insert_exception("s", "2025-03-17", std::string("r1"));
    insert_exception("s", "2025-03-24", std::string("r2"));

    ASSERT_TRUE(delete_event(*db, "s"));
    // The series and its live replacements get the same stamp. Restoring relies on this: it brings
    // back only the replacements whose stamp equals the series' own.
    auto stamp = query_int("SELECT deleted_at FROM events WHERE id='s'");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(query_int("SELECT deleted_at FROM events WHERE id='r1'"), stamp);
    // A replacement deleted on its own keeps its own stamp and revision.
    EXPECT_EQ(query_int("SELECT deleted_at FROM events WHERE id='r2'"), 50);
    EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='r2'"), 3);

    // Deleting again re-stamps the series together with what was deleted with it.
    ASSERT_TRUE(delete_event(*db, "s"));
    // Revision 1 from the insert, 2 after the first delete, 3 after the second. r1 moves in step,
    // and had it kept the older stamp, the restore below would leave it deleted.
    EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='s'"), 3);
    EXPECT_EQ(query_int("SELECT deleted_at FROM events WHERE id='r1'"),
              query_int("SELECT deleted_at FROM events WHERE id='s'"));

    auto restored = restore_event(*db, "s");
    ASSERT_TRUE(restored);
    // Two layers: the outer result says the call succeeded, the inner one whether an event was
    // brought back. A live or unknown id gives success with nothing inside.
    ASSERT_TRUE(*restored);
    EXPECT_EQ((*restored)->revision, 4);
    // Both exceptions survive, including the one whose replacement r2 stays deleted.
    EXPECT_EQ((*restored)->exceptions.size(), 2u);
    EXPECT_EQ(query_int("SELECT deleted_at FROM events WHERE id='r1'"), std::nullopt);
    EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='r1'"), 4);
    EXPECT_EQ(query_int("SELECT deleted_at FROM events WHERE id='r2'"), 50);

    auto live = restore_event(*db, "s");
    ASSERT_TRUE(live);
    EXPECT_FALSE(*live);
    auto nothing = restore_event(*db, "nope");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(delete_event(*db, "nope"));
    // The restore of a live series wrote nothing, so the revision is still 4.
    EXPECT_EQ(query_int("SELECT revision FROM events WHERE id='s'"), 4);
}

}  // namespace
}  // namespace kesa::calendar
