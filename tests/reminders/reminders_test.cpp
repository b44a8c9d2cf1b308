/*
 * Drives the reminder scan, the snooze store and the loop that sleeps between scans, with the
 * current time passed in so that edges of a second or a day can be hit exactly. The fixture's
 * service hands what fires to a vector, and scan() turns that into short strings to compare.
 * Deliveries are remembered in the delivered_reminders table, so a test that wants the same
 * reminder twice empties that table in between. The loop is run once on a clock that only pretends
 * to wait and once on its real thread.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "../calendar/calendar_fixture.hpp"
#include "reminders/due_reminders.hpp"
#include "reminders/reminder_loop.hpp"
#include "reminders/snooze.hpp"
#include "store/settings.hpp"

namespace kesa::reminders {
namespace {

using namespace std::chrono;
using calendar::test::RawEvent;

// An instant written %Y-%m-%dT%H:%M:%S (UTC), plus milliseconds.
WallTime at(const char* date, int h, int m, int s = 0, int ms = 0) {
    return WallTime{calendar::test::D(date)} + hours{h} + minutes{m} + seconds{s} +
           milliseconds{ms};
}

class Reminders : public calendar::test::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        service = make_reminder_service(db, [this](const ReminderFired& f) { fired.push_back(f); });
    }
    // Returns only what this one scan fired, as "id title date time", with "-" for an event
    // without a time and " snoozed" at the end for a snooze. next receives the time of the next
    // reminder the scan knows of, or nullopt when there is none.
    std::vector<std::string> scan(WallTime now, std::optional<WallTime>* next = nullptr) {
        fired.clear();
        auto n = scan_due_reminders(*service, now);
        if (next)
            *next = n;
        std::vector<std::string> out;
        for (const auto& f : fired)
            out.push_back(f.eventId + " " + f.title + " " + f.date + " " + f.time.value_or("-") +
                          (f.snoozed ? " snoozed" : ""));
        return out;
    }
    using Fired = std::vector<std::string>;
    // Fixes the computer's zone to UTC, so that all-day reminders, which have no zone of their
    // own, fire at the UTC times the tests write.
    calendar::test::ComputerZone utc{"UTC"};
    std::shared_ptr<ReminderService> service;
    std::vector<ReminderFired> fired;
};

TEST_F(Reminders, DueWindowEdges) {
    // 15 minutes before 10:00 is 09:45. The scan at 09:44:58 is 2 s early and only reports it as
    // next; at 09:44:59.5 it is half a second early and already fires.
    insert({.id = "d", .title = "Dentist", .time = "10:00", .zone = "UTC", .reminder = 15});
    std::optional<WallTime> next;
    EXPECT_EQ(scan(at("2025-03-10", 9, 44, 58), &next), Fired{});
    EXPECT_EQ(next, at("2025-03-10", 9, 45));
    EXPECT_EQ(scan(at("2025-03-10", 9, 44, 59, 500)), Fired{"d Dentist 2025-03-10 10:00"});
    EXPECT_EQ(scan(at("2025-03-10", 9, 50)), Fired{});  // delivered once

    // Forgets the delivery, so the next scan is decided by the reminder's age alone: 09:44 the
    // next day is 23 h 59 min after 09:45.
    exec("DELETE FROM delivered_reminders");
    EXPECT_EQ(scan(at("2025-03-11", 9, 44)), Fired{"d Dentist 2025-03-10 10:00"});  // 23:59 old
    exec("DELETE FROM delivered_reminders");
    EXPECT_EQ(scan(at("2025-03-11", 9, 45)), Fired{});  // exactly 24 hours: never

    // Moved to 11:00 after firing: a new key, so it fires again at 10:45.
    exec("DELETE FROM delivered_reminders");
    EXPECT_EQ(scan(at("2025-03-10", 9, 45)).size(), 1u);
    exec("UPDATE events SET time='11:00'");
    EXPECT_EQ(scan(at("2025-03-10", 10, 45)), Fired{"d Dentist 2025-03-10 11:00"});
}

TEST_F(Reminders, AllDayBirthdaysAndZones) {
    // All-day offsets count forward from midnight of the event's date, unlike timed ones, which
    // count back from the start. 540 is 09:00 on the day; -900 is 15 hours before midnight, so
    // 09:00 the day before.
    insert({.id = "a", .title = "Day", .reminder = 540, .additional = "[-900]"});
    EXPECT_EQ(scan(at("2025-03-09", 9, 0)), Fired{"a Day 2025-03-10 -"});
    EXPECT_EQ(scan(at("2025-03-10", 9, 0)), Fired{"a Day 2025-03-10 -"});

    // The birthday has no offset of its own and takes birthday_reminder_minutes: 600 is 10:00 on
    // the day. The date reported is this year's occurrence, not the one in 1990. The plain event
    // on the same date has no offsets and must stay silent.
    insert({.id = "b",
            .title = "Анна",
            .date = "1990-03-12",
            .rrule = "FREQ=YEARLY",
            .kind = "BIRTHDAY"});
    insert({.id = "silent", .title = "No offsets", .date = "2025-03-12"});
    auto settings = store::default_local_settings();
    settings.birthday_reminder_minutes = 600;
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    EXPECT_EQ(scan(at("2025-03-12", 10, 0)), Fired{"b День рождения Анны 2025-03-12 -"});
    settings.ui_language = "en";
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    // The texts differ by language but the occurrence is the same, so it has to be forgotten
    // before it can fire in English.
    exec("DELETE FROM delivered_reminders");
    EXPECT_EQ(scan(at("2025-03-12", 10, 0)), Fired{"b Анна's birthday 2025-03-12 -"});
}

// Restored or synced rows can hold any offset, also ones the input rules refuse: each fires at
// its time, and only those whose fire time is beyond what the clock type holds (thousands of
// years away; their arithmetic once overflowed and fired them at once) are passed over.
TEST_F(Reminders, StoredOffsetsOutsideTheInputRanges) {
    insert({.id = "t",
            .time = "10:00",
            .zone = "UTC",
            .reminder = 10081,
            .additional = "[-1, -30, 2147483647, -2147483648]"});
    insert({.id = "t-max", .time = "10:00", .zone = "UTC", .reminder = 2147483647});
    // Written as a subtraction because 2147483648 does not fit an int literal.
    insert({.id = "t-min", .time = "10:00", .zone = "UTC", .reminder = -2147483647 - 1});
    insert({.id = "a", .reminder = -10081, .additional = "[10081, 2147483647, -2147483648]"});
    insert({.id = "a-max", .reminder = 2147483647});
    insert({.id = "a-min", .reminder = -2147483647 - 1});
    struct Case {
        WallTime now;
        Fired fired;
        std::optional<WallTime> next;
    };
    // Each row's next is the following row's now, so the table walks from one reminder to the next
    // and the order of rows matters. 10081 minutes are 7 days and 1 minute: back from 10:00 on 10
    // March gives 3 March 09:59, and forward from midnight gives 17 March 00:01. The offsets of
    // about 4000 years never show up, neither fired nor as next.
    const Case cases[] = {
        {at("2025-03-01", 0, 0), {}, at("2025-03-02", 23, 59)},
        {at("2025-03-02", 23, 59), {"a Event 2025-03-10 -"}, at("2025-03-03", 9, 59)},
        {at("2025-03-03", 9, 59), {"t Event 2025-03-10 10:00"}, at("2025-03-10", 10, 1)},
        {at("2025-03-10", 10, 1), {"t Event 2025-03-10 10:00"}, at("2025-03-10", 10, 30)},
        {at("2025-03-10", 10, 30), {"t Event 2025-03-10 10:00"}, at("2025-03-17", 0, 1)},
        {at("2025-03-17", 0, 1), {"a Event 2025-03-10 -"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<WallTime> next;
        EXPECT_EQ(scan(c.now, &next), c.fired) << unix_millis(c.now);
        EXPECT_EQ(next.transform(unix_millis), c.next.transform(unix_millis)) << unix_millis(c.now);
    }
}

TEST_F(Reminders, TimedEventsInOtherZonesAndGaps) {
    calendar::test::ComputerZone berlin("Europe/Berlin");
    // 09:00 in New York in June is 13:00 UTC, which is 15:00 in Berlin; the reminder carries the
    // computer's local time, not the event's own.
    insert({.id = "ny",
            .title = "Call",
            .date = "2025-06-10",
            .time = "09:00",
            .zone = "America/New_York",
            .reminder = 0});
    EXPECT_EQ(scan(at("2025-06-10", 13, 0)), Fired{"ny Call 2025-06-10 15:00"});
    // Berlin's clocks jump from 02:00 to 03:00 at 01:00 UTC on this date, so 02:30 does not exist.
    // A scan at the jump itself fires nothing but must still have a next time.
    insert({.id = "gap",
            .title = "Gap",
            .date = "2025-03-30",
            .time = "02:30",
            .zone = "Europe/Berlin",
            .reminder = 0});
    std::optional<WallTime> next;
    EXPECT_EQ(scan(at("2025-03-30", 1, 0), &next), Fired{});
    EXPECT_NE(next, std::nullopt);

    // Two offsets due at once fire in offset order; a cancelled date gives nothing.
    insert({.id = "two",
            .title = "Two",
            .date = "2025-07-01",
            .time = "10:00",
            .zone = "UTC",
            .rrule = "FREQ=DAILY",
            .reminder = 60,
            .additional = "[0]"});
    insert_exception("two", "2025-07-02", std::nullopt);
    // Offset 60 came due at 09:00 and offset 0 at 10:00, so a single scan at 10:00 finds both.
    fired.clear();
    scan_due_reminders(*service, at("2025-07-01", 10, 0));
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(scan(at("2025-07-02", 10, 0)), Fired{});
}

TEST_F(Reminders, SnoozesAndPruning) {
    auto now = at("2025-03-10", 12, 0);
    int64_t ms = unix_millis(now);
    ReminderFired f{"e1", "Dentist", "2025-03-10", std::nullopt, "EVENT", false};
    // Both snoozes lie slightly ahead of now: 800 ms is near enough to fire in this scan, 1200 ms
    // is not and becomes next. A fired snooze loses its row, so one row is left.
    ASSERT_TRUE(insert_snoozed_reminder(*db, "s1", ms + 800, f));
    f.eventId = "e2";
    ASSERT_TRUE(insert_snoozed_reminder(*db, "s2", ms + 1200, f));
    std::optional<WallTime> next;
    EXPECT_EQ(scan(now, &next), Fired{"e1 Dentist 2025-03-10 - snoozed"});
    EXPECT_EQ(next, now + milliseconds{1200});
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM snoozed_reminders"), 1);

    exec("DELETE FROM snoozed_reminders");
    // The scan also prunes old deliveries: 2'592'000'001 ms is 30 days and 1 ms, so that key goes,
    // while the one 29 days old stays.
    exec("INSERT INTO delivered_reminders(key,delivered_at) VALUES('old'," +
         std::to_string(ms - 2'592'000'001) + "),('recent'," +
         std::to_string(ms - 29LL * 86'400'000) + ")");
    EXPECT_EQ(scan(now, &next), Fired{});
    EXPECT_EQ(next, std::nullopt);
    EXPECT_EQ(query_text("SELECT group_concat(key) FROM delivered_reminders"), "recent");
}

TEST_F(Reminders, SnoozeCommandBody) {
    ReminderFired f{"e", "T", "2025-03-10", "23:59", "EVENT", false};
    ASSERT_TRUE(snooze_reminder(*service, f, 1'000'000));
    // A snooze lasts 15 minutes: 1'000'000 + 900'000 ms.
    EXPECT_EQ(query_int("SELECT fire_at FROM snoozed_reminders"), 1'900'000);
    // A stored snooze wakes the loop so that it can shorten its sleep. Waiting for 0 ms also uses
    // up the signal, so the last check of this test sees only what the failed snooze did.
    EXPECT_TRUE(service->wake.wait_for(milliseconds{0}));
    // Without the table the insert must fail; the error then names the table, and the loop is not
    // woken for a snooze that was not stored.
    exec("DROP TABLE snoozed_reminders");
    auto failed = snooze_reminder(*service, f, 1'000'000);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("snoozed_reminders"), std::string::npos);
    EXPECT_FALSE(service->wake.wait_for(milliseconds{0}));
}

TEST_F(Reminders, TestReminderTexts) {
    // No settings are saved yet, so this shows that the default language is Russian.
    auto ru = build_test_reminder(*db, at("2025-03-10", 8, 5));
    EXPECT_EQ(ru.payload.title, "Проверка напоминаний Kesa");
    EXPECT_EQ(ru.payload.date, "2025-03-10");
    EXPECT_EQ(ru.payload.time, "08:05");
    // Compared as whole text, which fixes the order of the keys; the all-day case below also fixes
    // that a missing time is written as null and not left out.
    EXPECT_EQ(serialize_reminder_fired(ru.payload),
              "{\"eventId\":\"test\",\"title\":\"Проверка напоминаний Kesa\",\"date\":"
              "\"2025-03-10\",\"time\":\"08:05\",\"kind\":\"EVENT\",\"snoozed\":false}");
    for (const char* lang : {"en", "EN", ""}) {
        auto s = store::default_local_settings();
        s.ui_language = lang;
        ASSERT_TRUE(store::save_local_settings(*db, s));
        auto t = build_test_reminder(*db, at("2025-03-10", 8, 5));
        EXPECT_EQ(t.payload.title == "Kesa reminder test", std::string(lang) == "en") << lang;
    }
    ReminderFired all_day{"e", "Anna", "2025-03-10", std::nullopt, "BIRTHDAY", true};
    EXPECT_EQ(serialize_reminder_fired(all_day),
              "{\"eventId\":\"e\",\"title\":\"Anna\",\"date\":\"2025-03-10\",\"time\":null,"
              "\"kind\":\"BIRTHDAY\",\"snoozed\":true}");
}

TEST(ReminderSleep, Table) {
    const WallTime t0 = at("2025-03-10", 12, 0);
    struct Case {
        std::optional<milliseconds> ahead;
        seconds sleep;
    };
    // The time ahead is cut to whole seconds and then held between 1 and 300: 1900 ms gives 1 s,
    // 400 ms would give 0 and becomes 1, and 600 s becomes 300. An overdue reminder also gives 1
    // s, so the loop never spins; with no reminder known it sleeps 60 s.
    const Case cases[] = {
        {milliseconds{400}, seconds{1}},       {milliseconds{1900}, seconds{1}},
        {milliseconds{2500}, seconds{2}},      {milliseconds{600'000}, seconds{300}},
        {std::nullopt, seconds{60}},           {milliseconds{-5000}, seconds{1}},
        {milliseconds{300'999}, seconds{300}}, {milliseconds{301'000}, seconds{300}},
    };
    for (const auto& c : cases) {
        std::optional<WallTime> next;
        if (c.ahead)
            next = t0 + *c.ahead;
        EXPECT_EQ(reminder_sleep(next, t0), c.sleep);
    }
}

// A clock that never sleeps: each wait advances its time, or ends at once when a wake is waiting.
class FakeClock final : public LoopClock {
  public:
    explicit FakeClock(WallTime start) : time(start) {}
    WallTime now() override { return time; }
    bool wait(WakeSignal& signal, seconds duration) override {
        waits.push_back(duration);
        // Waiting for 0 ms takes a pending wake without blocking. Time then stands still, as if
        // the wait had been cut short at its start.
        if (signal.wait_for(milliseconds{0})) {
            woken.push_back(true);
        } else {
            woken.push_back(false);
            time += duration;
        }
        // Ends the loop after limit waits; without the stop request run_reminder_loop would not
        // return to the test.
        if (waits.size() >= limit)
            stop.request_stop();
        return woken.back();
    }
    WallTime time;
    std::vector<seconds> waits;
    std::vector<bool> woken;
    size_t limit = 4;
    std::stop_source stop;
};

TEST_F(Reminders, LoopSleepsUntilTheNextReminderAndRescansAfterAWake) {
    insert({.id = "d", .title = "Dentist", .time = "10:00", .zone = "UTC", .reminder = 15});
    FakeClock clock(at("2025-03-10", 9, 44, 50));
    bool woke_once = false;
    // Replaces the fixture's callback. The wake is sent from inside the scan, before the loop
    // waits, and must still be pending when the wait begins.
    service->onFire = [&](const ReminderFired& f) {
        fired.push_back(f);
        if (!woke_once) {
            woke_once = true;
            service->wake.notify();  // an edit during the scan
        }
    };
    run_reminder_loop(*service, clock.stop.get_token(), clock);
    // 09:44:50: 10 s to go; 09:45:00: fired, the wake ends the wait at once; then 24 h of
    // nothing but tomorrow's occurrence? none (single event): 60 s.
    ASSERT_EQ(clock.waits.size(), 4u);
    EXPECT_EQ(clock.waits[0], seconds{10});
    // The rescans after the wake find the reminder already delivered, so it does not fire again.
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(clock.waits[1], seconds{60});
    EXPECT_TRUE(clock.woken[1]);
    EXPECT_EQ(clock.waits[2], seconds{60});
    EXPECT_FALSE(clock.woken[2]);
}

TEST_F(Reminders, StartedLoopStopsWithItsService) {
    service->wake.notify();
    start_reminder_loop(*service);
    EXPECT_TRUE(service->loop.joinable());
    service.reset();  // stops and joins the thread
    // Getting here is the check: a loop that missed the stop would leave the reset above hanging
    // in its join.
    SUCCEED();
}

}  // namespace
}  // namespace kesa::reminders
