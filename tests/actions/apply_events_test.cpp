/*
 * Checks event actions from JSON down to the stored events row. Each test prepares rows, sends
 * actions through applied or rejected, and compares the row as one text or looks at the rejection
 * reason. Relative dates start from the fixture's 2024-03-05 and timed events take its zone,
 * unless a test changes those fields before the call. A command that was applied only repeats its
 * stored receipt, so a further proposal needs a new command row to take effect; a rejected one
 * leaves its command usable.
 */
#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "util/uuid.hpp"

namespace kesa::actions {
namespace {

class ApplyEvents : public test::ApplyTest {
  protected:
    // Joining with || gives NULL as soon as one part is NULL, so columns that may be empty are
    // replaced by '-' first. "(none)" stands for an empty answer, such as no matching row. where
    // is pasted into the SQL as it is and has to be a complete condition.
    std::string row(const std::string& where) {
        return query_text(
                   "SELECT title||'|'||date||'|'||COALESCE(time,'-')||'|'||COALESCE(zone,'-')||'|'"
                   "||duration_minutes||'|'||COALESCE(rrule,'-')||'|'||kind||'|'||"
                   "COALESCE(folder_id,'-')||'|'||COALESCE(birth_year,'-')||'|'||"
                   "COALESCE(reminder_minutes,'-')||'|'||additional_reminder_minutes_json||'|'||"
                   "revision||'|'||COALESCE(location,'-')||'|'||COALESCE(color_tone,'-') "
                   "FROM events WHERE " +
                   where)
            .value_or("(none)");
    }
};

TEST_F(ApplyEvents, CreatedEvents) {
    // The second action gathers the lenient readings: name stands in for title, a null kind gives
    // EVENT, the time inside date is used, 30.5 is no whole number and falls back to 60 minutes, a
    // blank rrule is dropped, and " sky " is stored as Sky. Only the two timed events get a zone.
    Receipt r = applied(R"([
        {"type":"create_event","title":"Dentist","date":"2025-03-10"},
        {"type":"create_event","kind":null,"name":" Call ","date":{"relative":"tomorrow","time":"09:30"},
         "durationMinutes":30.5,"reminderMinutes":15,"rrule":"  ","location":"  Room 1 ",
         "colorTone":" sky "},
        {"type":"create_event","title":"Run","time":"07:00","rrule":"FREQ=WEEKLY;BYDAY=MO"}])");
    ASSERT_EQ(r.eventIds.size(), 3u);
    EXPECT_EQ(row("title='Dentist'"), "Dentist|2025-03-10|-|-|60|-|EVENT|-|-|-|[]|1|-|-");
    EXPECT_EQ(row("title='Call'"),
              "Call|2024-03-06|09:30|Europe/Berlin|60|-|EVENT|-|-|15|[]|1|Room 1|Sky");
    EXPECT_EQ(row("title='Run'"),
              "Run|2024-03-05|07:00|Europe/Berlin|60|FREQ=WEEKLY;BYDAY=MO|EVENT|-|-|-|[]|1|-|-");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM events WHERE source_note_id='note-cmd'"), 3);
}

TEST_F(ApplyEvents, CreateRejections) {
    struct Case {
        const char* action;
        const char* reason;
    };
    // In reason, "*" accepts any rejection text, and a value starting with 20 means the action
    // must go through: relativeDays wins over year, and 3650 days after 2024-03-05 is 2034-03-03.
    // A reminder of -5 is refused with a time but allowed on an all-day event. 99999 is no leap
    // year, so 29 February is placed in 2000 and the rejection is about the birth year, not the
    // date.
    const Case cases[] = {
        {R"({"kind":"birthday","title":"x"})", "Invalid event kind"},
        {R"({"title":"   "})", "Invalid event title"},
        {R"({"title":"x","date":"2024-02-30"})", "Invalid date"},
        {R"({"title":"x","date":{"relative":"yesterday"}})", "Unsupported relative date"},
        {R"({"title":"x","date":{"month":13}})", "Invalid calendar date"},
        {R"({"title":"x","date":{"relativeDays":3650,"year":1}})", "2034-03-03"},
        {R"({"title":"x","time":"25:00"})", "Invalid time"},
        {R"({"title":"x","durationMinutes":0})", "Invalid duration"},
        {R"({"title":"x","durationMinutes":10081})", "Invalid duration"},
        {R"({"title":"x","rrule":"FREQ=SOMETIMES"})", "*"},
        {R"({"title":"x","time":"10:00","reminderMinutes":-5})", "Invalid reminder"},
        {R"({"title":"x","reminderMinutes":10081})", "Invalid reminder"},
        {R"({"title":"x","reminderMinutes":-5})", ""},
        {R"({"title":"x","folderId":"BDAY"})", "Invalid event folder"},
        {R"({"kind":"BIRTHDAY","title":"Ann","birthYear":0})", "Invalid birth year"},
        {R"({"kind":"BIRTHDAY","title":"Ann","date":{"month":2,"day":29,"year":99999}})",
         "Invalid birth year"},
        {R"({"kind":"BIRTHDAY","title":"Ann","folderId":"f"})",
         "Birthday requires the system folder"},
    };
    insert_folder("f", "F");
    insert_folder(birthdays_folder_id(), "Дни рождения", std::nullopt, 1, "BIRTHDAYS");
    int i = 0;
    for (const Case& c : cases) {
        // Some cases apply and leave a receipt; under a shared command the next case would get
        // that receipt back and test nothing.
        std::string cmd = "c" + std::to_string(i++);
        insert_command(cmd);
        std::string action = c.action;
        // BDAY marks where the folder id goes, since the id comes from a call; BIRTHDAY does not
        // contain these four letters in a row, so kinds stay untouched.
        if (auto at = action.find("BDAY"); at != std::string::npos)
            action.replace(at, 4, birthdays_folder_id());
        action.insert(1, R"("type":"create_event",)");
        std::string reason = rejected("[" + action + "]", cmd);
        SCOPED_TRACE(action);
        if (std::string(c.reason) == "*")
            EXPECT_FALSE(reason.empty());
        else if (std::string(c.reason).starts_with("20"))
            EXPECT_EQ(reason, "");  // applies
        else
            EXPECT_EQ(reason, c.reason);
    }
    // Only a timed event needs a zone: with an empty one it is refused, while the all-day event
    // below applies under the same command.
    zone = "";
    insert_command("z");
    EXPECT_EQ(rejected(R"([{"type":"create_event","title":"x","time":"10:00"}])", "z"),
              "Invalid timezone");
    applied(R"([{"type":"create_event","title":"all day"}])", "z");
}

TEST_F(ApplyEvents, BirthdaysGoToTheirFolderOncePerPerson) {
    // Above the upper limit: 20000 is stored as 10080, and the action's own reminder of 5 is
    // ignored.
    birthday_reminder = 20000;
    Receipt r = applied(R"([{"type":"create_event","kind":"BIRTHDAY","title":"Mom's birthday",
        "date":{"month":5,"day":3},"time":"10:00","rrule":"FREQ=DAILY","reminderMinutes":5,
        "colorTone":"Sky","folderId":"gone"}])");
    ASSERT_EQ(r.changes.size(), 2u);
    // The folder did not exist, so it is created first, with no state before it and revision 1;
    // the unknown folderId "gone" is ignored.
    EXPECT_EQ(r.changes[0], (ReceiptChange{"folder", birthdays_folder_id(), std::nullopt, 1}));
    EXPECT_EQ(r.changes[1].table, "event");
    EXPECT_EQ(row("kind='BIRTHDAY'"), "Mom's birthday|2000-05-03|-|-|60|FREQ=YEARLY|BIRTHDAY|" +
                                          birthdays_folder_id() + "|-|10080|[]|1|-|-");
    EXPECT_EQ(query_text("SELECT person_key FROM events"), "мама");
    std::string mom = r.changes[1].id;

    struct Case {
        const char* action;
        const char* reason;  // "" applies and settles on the stored birthday
    };
    // The person is matched, and person goes before title: " Mother " and "мама" both lead to the
    // birthday stored as "Mom's birthday". The same month and day settle on it even when a plain
    // date text has another year; a year in the object form counts as a birth year, which the
    // stored row lacks, so it is refused as a change.
    const Case cases[] = {
        {R"("title":"мама","date":{"month":5,"day":3})", ""},
        {R"("title":"x","person":" Mother ","date":"1990-05-03")", ""},
        {R"("title":"мама","date":{"month":5,"day":3,"year":1960})",
         "Birth year change needs review"},
        {R"("title":"мама","date":{"month":5,"day":4})",
         "Existing birthday has another date; review needed"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string cmd = "b" + std::to_string(i++);
        insert_command(cmd);
        std::string actions =
            std::string(R"([{"type":"create_event","kind":"BIRTHDAY","id":"x",)") + c.action +
            R"(},{"type":"create_note","title":"n","folderRef":"x"}])";
        SCOPED_TRACE(actions);
        if (*c.reason) {
            EXPECT_EQ(rejected(actions, cmd), c.reason);
            continue;
        }
        // Settled: no row and no change; only the id. The note's folderRef names an event, so the
        // note gets no folder.
        Receipt settled = applied(actions, cmd);
        EXPECT_EQ(settled.eventIds, std::vector<std::string>{mom});
        EXPECT_EQ(settled.changes.size(), 1u);
    }
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM events"), 1);

    insert_event("dup", "Мама", "2000-01-01", std::nullopt, "BIRTHDAY", 1, birthdays_folder_id());
    insert_command("two");
    EXPECT_EQ(rejected(R"([{"type":"create_event","kind":"BIRTHDAY","title":"мама"}])", "two"),
              "Which person did you mean?");
}

TEST_F(ApplyEvents, Updates) {
    insert_event("e", "Meet", "2024-05-01", "10:00");
    run("UPDATE events SET location='Here', color_tone='Ochre', rrule='FREQ=DAILY', "
        "reminder_minutes=10 WHERE id='e'");
    // An update without any field to change still counts: everything stays and the revision goes
    // from 1 to 2.
    applied(R"([{"type":"update_event","targetId":"e","expectedRevision":1}])");
    EXPECT_EQ(row("id='e'"),
              "Meet|2024-05-01|10:00|Europe/Berlin|60|FREQ=DAILY|EVENT|-|-|10|[]|2|Here|Ochre");

    insert_command("c2");
    // The empty rrule, the null location and the unknown colour clear their columns, while the
    // absent time and reminder keep their stored values.
    applied(R"([{"type":"update_event","targetId":"e","title":" Lunch ","date":{"relative":"today"},
        "rrule":"","location":null,"colorTone":"mauve","durationMinutes":45}])",
            "c2");
    EXPECT_EQ(row("id='e'"), "Lunch|2024-03-05|10:00|Europe/Berlin|45|-|EVENT|-|-|10|[]|3|-|-");

    insert_command("c3");
    // allDay wins over the time sent with it and clears the zone too; the event then has no time,
    // so a reminder of -60 is accepted.
    applied(R"([{"type":"update_event","targetId":"e","allDay":true,"time":"11:00",
        "reminderMinutes":-60}])",
            "c3");
    EXPECT_EQ(row("id='e'"), "Lunch|2024-03-05|-|-|45|-|EVENT|-|-|-60|[]|4|-|-");

    // A timed event without a zone takes the command's zone; one the database does not know is
    // refused rather than stored.
    insert_event("nz", "No zone", "2024-05-01");
    insert_command("c4");
    applied(R"([{"type":"update_event","targetId":"nz","time":"08:15"}])", "c4");
    EXPECT_EQ(row("id='nz'"), "No zone|2024-05-01|08:15|Europe/Berlin|60|-|EVENT|-|-|-|[]|2|-|-");
    run("UPDATE events SET time=NULL, zone=NULL WHERE id='nz'");
    zone = "Mars/Olympus";
    insert_command("c5");
    EXPECT_EQ(rejected(R"([{"type":"update_event","targetId":"nz","time":"08:15"}])", "c5"),
              "Invalid timezone");
    zone = "Europe/Berlin";

    struct Case {
        const char* keys;
        const char* reason;
    };
    const Case cases[] = {
        {R"("title":"   ")", "Invalid title"},
        {R"("date":"2024-13-01")", "Invalid date"},
        {R"("date":{"relativeDays":3650},"title":"ok")", ""},
        {R"("time":"9")", "Invalid time"},
        {R"("durationMinutes":0)", "Invalid duration"},
        {R"("rrule":"FREQ=NEVER")", "*"},
        {R"("time":"08:00","reminderMinutes":-1)", "Invalid reminder"},
        {R"("targetId":5,"eventId":"nz")", "Missing targetId"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string cmd = "u" + std::to_string(i++);
        insert_command(cmd);
        // targetId is added only where the case has none, so the last case can send a number and
        // show that eventId does not step in for it.
        std::string actions =
            std::string(R"([{"type":"update_event",)") + c.keys +
            (std::string(c.keys).find("targetId") == std::string::npos ? R"(,"targetId":"nz"}])"
                                                                       : "}]");
        SCOPED_TRACE(actions);
        std::string reason = rejected(actions, cmd);
        if (std::string(c.reason) == "*")
            EXPECT_FALSE(reason.empty());
        else
            EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(ApplyEvents, BirthdayUpdatesKeepTheirRuleAndCheckTheYear) {
    insert_folder(birthdays_folder_id(), "Дни рождения", std::nullopt, 1, "BIRTHDAYS");
    insert_event("b", "Ann", "2000-05-03", std::nullopt, "BIRTHDAY", 1, birthdays_folder_id(),
                 "ann", 1990);
    run("UPDATE events SET color_tone='Sky' WHERE id='b'");
    // The year in date replaces the birth year, 1990 becoming 1991, and is used in the stored date
    // as well. The sent rule and time are ignored, and the stored colour is cleared.
    applied(R"([{"type":"update_event","targetId":"b","rrule":"FREQ=DAILY","time":"10:00",
        "date":{"month":6,"day":1,"year":1991}}])");
    EXPECT_EQ(row("id='b'"), "Ann|1991-06-01|-|-|60|FREQ=YEARLY|BIRTHDAY|" + birthdays_folder_id() +
                                 "|1991|-|[]|2|-|-");
    insert_command("c2");
    EXPECT_EQ(rejected(R"([{"type":"update_event","targetId":"b","birthYear":10000}])", "c2"),
              "Invalid birth year");
    EXPECT_EQ(rejected(R"([{"type":"update_event","targetId":"b","birthYear":4294967296}])", "c2"),
              "Invalid birth year");
}

TEST_F(ApplyEvents, DeletesAndOccurrenceEdits) {
    insert_event("s", "Series", "2024-01-01");
    insert_event("r", "Replacement", "2024-01-08");
    insert_event("plain", "Plain", "2024-01-01");
    // Makes r stand for one date of the series s; with this row both ends of the link are closed
    // to update, delete and folder changes.
    run("INSERT INTO event_exceptions(event_id,original_date,replacement_event_id) "
        "VALUES('s','2024-01-08','r')");
    for (const char* id : {"s", "r"}) {
        for (const char* type : {"update_event", "delete_event", "assign_folder"}) {
            EXPECT_EQ(
                rejected(std::string(R"([{"type":")") + type + R"(","targetId":")" + id + "\"}]"),
                "Event requires coordinated occurrence editing")
                << type << " " << id;
        }
    }
    Receipt r = applied(R"([{"type":"delete_event","eventId":"plain"}])");
    // Deleting keeps the row and sets deleted_at, raising the revision to 2; for the next action
    // the event is missing.
    EXPECT_TRUE(query_int("SELECT deleted_at FROM events WHERE id='plain'").has_value());
    EXPECT_EQ(r.changes.at(0).afterRevision, 2);
    insert_command("c2");
    EXPECT_EQ(rejected(R"([{"type":"delete_event","eventId":"plain"}])", "c2"),
              "Target event missing");
}

}  // namespace
}  // namespace kesa::actions
