// The calendar's commands through the dispatcher: decoding, answers and wakes.
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "util/files.hpp"

namespace kesa::test {
namespace {

class CalendarCommands : public AppFixture {
  protected:
    // A complete, valid input for a timed event. Tests copy it and change or add single keys, so a
    // failure comes from the changed key.
    Json event_input(std::string title) {
        return Json{{"title", std::move(title)},     {"date", "2025-03-10"},  {"time", "09:00"},
                    {"zone", "Europe/Berlin"},       {"durationMinutes", 30}, {"birthday", false},
                    {"reminders", Json::array({15})}};
    }
};

TEST_F(CalendarCommands, UpsertAnswersTheStoredEventAndWakesBoth) {
    // Lacks required fields, so it already fails while the argument is decoded, and the message
    // names the argument. The blank title further down decodes well and is turned down by
    // validation instead. Neither may wake anything.
    auto bad = call("upsert_event", Json{{"input", Json{{"title", "x"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.text.find("input"), std::string::npos) << bad.text;
    EXPECT_FALSE(reminder_woken());

    auto invalid = call("upsert_event", Json{{"input", event_input("  ")}});
    EXPECT_EQ(invalid, err("Invalid title"));
    EXPECT_FALSE(reminder_woken());
    EXPECT_FALSE(sync_woken());

    auto saved = call("upsert_event", Json{{"input", event_input(" Dentist ")}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto event = parse_json(saved.text).value();
    EXPECT_EQ(event["title"], "Dentist");
    // Reading a wake flag also resets it: the check after expand_calendar_range expects false
    // although clear_wakes was not called in between.
    EXPECT_TRUE(reminder_woken());
    EXPECT_TRUE(sync_woken());

    // The event does not repeat, so the range from 1 March to 1 April holds exactly its one
    // occurrence on 10 March.
    auto range = call("expand_calendar_range",
                      Json{{"fromDate", "2025-03-01"}, {"untilDate", "2025-04-01"}});
    ASSERT_TRUE(range.ok) << range.text;
    auto occurrences = parse_json(range.text).value();
    ASSERT_EQ(occurrences.size(), 1u);
    EXPECT_EQ(occurrences[0]["event"]["id"], event["id"]);
    EXPECT_FALSE(reminder_woken());
    EXPECT_EQ(call("expand_calendar_range", Json{{"fromDate", "x"}, {"untilDate", "y"}}),
              err("Invalid from_date"));

    // The search ignores case and matches part of a title: "DENT" finds "Dentist".
    auto found = call("search_events", Json{{"query", "DENT"}});
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(parse_json(found.text).value().size(), 1u);

    std::string id = event["id"];
    EXPECT_EQ(call("delete_event", Json{{"eventId", id}}), ok("null"));
    EXPECT_TRUE(reminder_woken());
    auto restored = call("restore_event", Json{{"eventId", id}});
    ASSERT_TRUE(restored.ok);
    // Saving gives revision 1, deleting 2 and restoring 3.
    EXPECT_EQ(parse_json(restored.text).value()["revision"], 3);
    // The successful restore left its wakes unread; without clearing them the next check would see
    // those instead of the effect of the second call.
    clear_wakes();
    // The event is live again, so there is nothing to restore: the answer is null rather than an
    // error, and the reminder loop is left alone.
    EXPECT_EQ(call("restore_event", Json{{"eventId", id}}), ok("null"));
    EXPECT_FALSE(reminder_woken());
}

TEST_F(CalendarCommands, SeriesAndOccurrenceCommands) {
    Json series = event_input("Standup");
    // Ten daily occurrences from 2025-03-10, so the last one falls on 2025-03-19.
    series["rrule"] = "FREQ=DAILY;COUNT=10";
    auto saved = call("upsert_event", Json{{"input", series}});
    ASSERT_TRUE(saved.ok) << saved.text;
    std::string id = parse_json(saved.text).value()["id"];
    clear_wakes();

    auto moved = call(
        "edit_occurrence",
        Json{{"seriesId", id}, {"originalDate", "2025-03-12"}, {"input", event_input("Moved")}});
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_TRUE(reminder_woken());
    EXPECT_EQ(call("cancel_occurrence", Json{{"seriesId", id}, {"originalDate", "2025-03-13"}}),
              ok("null"));
    EXPECT_EQ(call("restore_event_exceptions", Json{{"seriesId", id}}), ok("null"));
    // Read once after three commands, so it shows that at least one of them woke sync, not which.
    EXPECT_TRUE(sync_woken());

    Json rest = series;
    rest["date"] = "2025-03-15";
    auto split = call("edit_following",
                      Json{{"seriesId", id}, {"splitDate", "2025-03-15"}, {"input", rest}});
    ASSERT_TRUE(split.ok) << split.text;
    // The input still says COUNT=10, but the 10th to the 14th stay with the old series. The new
    // one gets the remaining 10 - 5 = 5.
    EXPECT_EQ(parse_json(split.text).value()["rrule"], "FREQ=DAILY;COUNT=5");
    EXPECT_EQ(call("cancel_following", Json{{"seriesId", "nope"}, {"splitDate", "2025-03-15"}}),
              err("Series not found"));
}

TEST_F(CalendarCommands, SnoozeTestReminderAndExport) {
    // No event "e" was saved in this test, so snoozing works from the arguments alone. It concerns
    // only this computer's reminders, hence no sync wake.
    EXPECT_EQ(call("snooze_reminder", Json{{"eventId", "e"},
                                           {"title", "T"},
                                           {"date", "2025-03-10"},
                                           {"time", nullptr},
                                           {"kind", "EVENT"}}),
              ok("null"));
    EXPECT_TRUE(reminder_woken());
    EXPECT_FALSE(sync_woken());

    EXPECT_EQ(call("send_test_reminder"), ok("true"));
    // The local variable hides the fixture's member of the same name even within its own
    // initializer, so this-> is required.
    auto events = this->events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "kesa:reminder-fired");
    auto payload = parse_json(events[0].payload).value();
    EXPECT_EQ(payload["eventId"], "test");
    EXPECT_EQ(payload["title"], "Проверка напоминаний Kesa");
    ASSERT_EQ(shell->notifications().size(), 1u);
    EXPECT_EQ(shell->notifications()[0].first, "Kesa");

    ASSERT_TRUE(call("upsert_event", Json{{"input", event_input("A")}}).ok);
    auto path = (dir.path() / "cal.ics").string();
    EXPECT_EQ(call("export_calendar_ics", Json{{"path", path}}), ok("1"));
    // iCalendar lines end in CRLF, so the match also covers the line ending.
    EXPECT_NE(read_file(path).value_or("").find("SUMMARY:A\r\n"), std::string::npos);
    // The system's error reaches the caller as text; 2 is ENOENT, from the folder that does not
    // exist.
    auto failed = call("export_calendar_ics", Json{{"path", "/nonexistent/dir/cal.ics"}});
    EXPECT_EQ(failed, err("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace kesa::test
