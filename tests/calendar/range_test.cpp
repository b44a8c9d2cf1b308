/*
 * Checks how stored events become the rows of a calendar range: which days they land on, how they
 * split at midnight, what replaces or cancels a day of a series, how rows sort and how they are
 * written as JSON. Each test stores events through its fixture and calls expand_calendar_range,
 * and many first fix the computer's zone, because shown dates and times depend on it. Simple tests
 * compare the text rows of a shared helper. Others read the occurrences directly, or compare the
 * answer with one built another way: a hand-made JSON tree, or an expansion of the whole event
 * table. Ranges are half-open: the from day counts, the until day does not.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "calendar/range.hpp"
#include "calendar_fixture.hpp"
#include "store/settings.hpp"

namespace kesa::calendar {
namespace {

// The database handle and the insert, exec and insert_exception helpers come from the base
// fixture. This class adds only the text form of a result, so that one comparison checks the
// content and the order of a whole answer.
class Range : public test::LibraryTest {
  protected:
    // Each occurrence as "date time title index/total duration" ("-" for null).
    std::vector<std::string> rows(const char* from, const char* until) {
        auto result = expand_calendar_range(*db, from, until);
        // This cannot be an ASSERT, which needs a function returning void, so the check records
        // the failure and the test below it returns early. The streamed error text is evaluated
        // only when the check fails, so a good result is never asked for its error.
        EXPECT_TRUE(result) << result.error().text;
        std::vector<std::string> out;
        if (!result)
            return out;
        // Occurrences are copied in the order they come, without sorting here, so the expected
        // rows also fix the order of the expansion.
        for (const auto& o : (*result)->occurrences) {
            out.push_back(fmt::format(
                "{} {} {} {}/{} {}", format_date(o.date),
                o.displayTime ? format_time(*o.displayTime) : "-", o.displayTitle, o.spanDayIndex,
                o.spanTotalDays,
                o.displayDurationMinutes ? std::to_string(*o.displayDurationMinutes) : "-"));
        }
        return out;
    }
    using Rows = std::vector<std::string>;
};

TEST_F(Range, ArgumentsAndEmptyRanges) {
    insert({.id = "a"});
    // Both arguments are bad here, and the expected text names from_date, which fixes which one is
    // reported first.
    auto bad = expand_calendar_range(*db, "2025-13-01", "nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "Invalid from_date");
    // The month and day must have two digits: "2025-3-1" is refused although it names a real day.
    bad = expand_calendar_range(*db, "2025-03-01", "2025-3-1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "Invalid until_date");
    // The until day is left out, so equal bounds hold no day at all, and reversed bounds give an
    // empty answer rather than an error.
    EXPECT_EQ(rows("2025-03-10", "2025-03-10"), Rows{});
    EXPECT_EQ(rows("2025-03-11", "2025-03-10"), Rows{});
}

// Each case stores one event and lists the rows it must give. The zone is fixed to UTC so that
// events without a zone of their own show at their stored time and the others shift by a known
// amount.
TEST_F(Range, SpansAndLocalTimes) {
    test::ComputerZone utc("UTC");
    struct Case {
        const char* name;
        test::RawEvent event;
        const char* from;
        const char* until;
        Rows expected;
    };
    // Where a case gives no date, title or duration, the rows expect 2025-03-10, "Event" and, if
    // timed, 60 minutes. All-day lengths round up to whole days, so 1500 minutes make 2 days, and
    // 20000, nearly 14 days, stop at 7. Timed events split at midnight: 3000 minutes from 10:00
    // give 840 + 1440 + 720, while an end exactly at midnight opens no second day. In Berlin 02:30
    // does not exist on 2025-03-30. That date is skipped without using up COUNT=3, so the series
    // runs on to 2025-04-01, and its UTC time moves from 01:30 to 00:30.
    const Case cases[] = {
        {"all-day 1500 minutes, second day only",
         {.id = "x", .duration = 1500},
         "2025-03-11",
         "2025-03-12",
         {"2025-03-11 - Event 2/2 -"}},
        {"all-day 20000 minutes covers 7 days",
         {.id = "x", .duration = 20000},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 - Event 1/7 -", "2025-03-11 - Event 2/7 -", "2025-03-12 - Event 3/7 -",
          "2025-03-13 - Event 4/7 -", "2025-03-14 - Event 5/7 -", "2025-03-15 - Event 6/7 -",
          "2025-03-16 - Event 7/7 -"}},
        {"23:00 for two hours crosses midnight",
         {.id = "x", .time = "23:00", .duration = 120},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 23:00 Event 1/2 60", "2025-03-11 00:00 Event 2/2 60"}},
        {"22:00 for two hours ends at midnight",
         {.id = "x", .time = "22:00", .duration = 120},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 22:00 Event 1/1 120"}},
        {"10:00 for 3000 minutes",
         {.id = "x", .time = "10:00", .duration = 3000},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 10:00 Event 1/3 840", "2025-03-11 00:00 Event 2/3 1440",
          "2025-03-12 00:00 Event 3/3 720"}},
        {"zero duration counts as one minute",
         {.id = "x", .time = "10:00", .duration = 0},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 10:00 Event 1/1 1"}},
        {"Tokyo 00:30 is the day before in UTC",
         {.id = "x", .time = "00:30", .zone = "Asia/Tokyo"},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-09 15:30 Event 1/1 60"}},
        {"an unknown zone is the computer's",
         {.id = "x", .time = "09:00", .zone = "Mars/Olympus"},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 09:00 Event 1/1 60"}},
        {"a stored time that does not parse is all-day",
         {.id = "x", .time = "9am"},
         "2025-03-01",
         "2025-04-01",
         {"2025-03-10 - Event 1/1 -"}},
        {"a stored date that does not parse shows nothing",
         {.id = "x", .date = "10.03.2025"},
         "2025-03-01",
         "2025-04-01",
         {}},
        {"a series date in a daylight-saving gap is left out",
         {.id = "x",
          .date = "2025-03-29",
          .time = "02:30",
          .zone = "Europe/Berlin",
          .rrule = "FREQ=DAILY;COUNT=3"},
         "2025-03-01",
         "2025-04-02",
         {"2025-03-29 01:30 Event 1/1 60", "2025-03-31 00:30 Event 1/1 60",
          "2025-04-01 00:30 Event 1/1 60"}},
    };
    for (const auto& c : cases) {
        // The cases share the id "x", so the previous event has to go first; otherwise it would
        // clash with the new one or add its own rows.
        exec("DELETE FROM events");
        insert(c.event);
        EXPECT_EQ(rows(c.from, c.until), c.expected) << c.name;
    }
}

TEST_F(Range, ViewerEastAndWestOfTheEvent) {
    insert({.id = "ny",
            .date = "2025-01-15",
            .time = "09:00",
            .zone = "America/New_York",
            .rrule = "FREQ=DAILY;COUNT=2"});
    {
        // 09:00 in New York in January is 14:00 UTC and 17:00 in Moscow. The inner block ends this
        // object's life before the New York zone below is set, so the two never overlap.
        test::ComputerZone moscow("Europe/Moscow");
        EXPECT_EQ(rows("2025-01-01", "2025-02-01"),
                  (Rows{"2025-01-15 17:00 Event 1/1 60", "2025-01-16 17:00 Event 1/1 60"}));
    }
    exec("DELETE FROM events");
    insert({.id = "tk", .date = "2025-03-10", .time = "00:30", .zone = "Asia/Tokyo"});
    // Tokyo's 00:30 on 2025-03-10 is 15:30 UTC on the 9th, and 11:30 in New York, where summer
    // time began that same day.
    test::ComputerZone ny("America/New_York");
    auto result = expand_calendar_range(*db, "2025-03-01", "2025-04-01");
    ASSERT_TRUE(result);
    ASSERT_EQ((*result)->occurrences.size(), 1u);
    const auto& o = (*result)->occurrences[0];
    EXPECT_EQ(format_date(o.date), "2025-03-09");
    EXPECT_EQ(format_time(*o.displayTime), "11:30");
    // date is the viewer's day, but originalDate stays the day in the event's own zone, so the two
    // differ here by one.
    EXPECT_EQ(format_date(o.originalDate), "2025-03-10");
}

// Far west of the viewer an event of eight days starts two days later on the viewer's calendar:
// one stored eight days before a range still shows on the range's first days.
TEST_F(Range, LongEventFarWestReachesIntoTheRange) {
    insert({.id = "w",
            .date = "2025-02-21",
            .time = "23:30",
            .zone = "Pacific/Pago_Pago",
            .duration = 8 * 1440});
    // 23:30 on 2025-02-21 at UTC-11 is 00:30 on 2025-02-23 at UTC+14. Day 1 is thus the 23rd, day
    // 7 is 2025-03-01 and day 8 is 2025-03-02. The last 30 minutes would fall on 2025-03-03, a
    // ninth day inside the range, but the expected span stops at 8.
    test::ComputerZone kiritimati("Pacific/Kiritimati");
    EXPECT_EQ(rows("2025-03-01", "2025-03-04"),
              (Rows{"2025-03-01 00:00 Event 7/8 1440", "2025-03-02 00:00 Event 8/8 1440"}));
}

TEST_F(Range, ExceptionsAndReplacements) {
    test::ComputerZone utc("UTC");
    insert(
        {.id = "s", .title = "Sync", .date = "2025-03-03", .rrule = "FREQ=WEEKLY", .revision = 4});
    insert({.id = "r", .title = "Moved", .date = "2025-03-12"});
    insert({.id = "c", .title = "Yoga", .date = "2025-03-04", .rrule = "FREQ=WEEKLY"});
    // An exception that names another event replaces that day: the series loses 2025-03-10 and "r"
    // shows on its own date, 2025-03-12. One that names none just cancels the day, as for "c" on
    // 2025-03-11.
    insert_exception("s", "2025-03-10", std::string("r"));
    insert_exception("c", "2025-03-11", std::nullopt);
    // An exception whose date does not parse must neither fail the range nor remove a day.
    insert_exception("c", "not a date", std::nullopt);
    auto result = expand_calendar_range(*db, "2025-03-01", "2025-03-20");
    ASSERT_TRUE(result);
    Rows got;
    for (const auto& o : (*result)->occurrences)
        got.push_back(format_date(o.date) + " " + o.event->id);
    EXPECT_EQ(got, (Rows{"2025-03-03 s", "2025-03-04 c", "2025-03-12 r", "2025-03-17 s",
                         "2025-03-18 c"}));
    auto all = parse_json(occurrences_to_json_text(**result));
    ASSERT_TRUE(all);
    // Index 2 is "r" in the order checked above. Its parent fields describe the series it replaces
    // a day of, and originalDate is the replaced day, not the day it moved to.
    const Json& json = (*all)[2];
    EXPECT_EQ(json["event"]["id"], "r");
    EXPECT_EQ(json["parentId"], "s");
    EXPECT_EQ(json["parentRevision"], 4);
    EXPECT_EQ(json["parentRrule"], "FREQ=WEEKLY");
    EXPECT_EQ(json["parentDate"], "2025-03-03");
    EXPECT_EQ(json["originalDate"], "2025-03-10");
    // A copy, because its event is overwritten below. With the long event object swapped for "E",
    // the literal can fix the names, order and nulls of all the other fields.
    Json plain = (*all)[0];
    EXPECT_EQ(plain["event"],
              parse_json(serialize_event(*(*result)->occurrences[0].event)).value());
    plain["event"] = "E";
    EXPECT_EQ(to_json_text(plain),
              "{\"event\":\"E\",\"date\":\"2025-03-03\",\"displayTime\":null,\"originalDate\":"
              "\"2025-03-03\",\"parentId\":null,\"parentRevision\":null,\"parentRrule\":null,"
              "\"parentDate\":null,\"displayTitle\":\"Sync\",\"age\":null,\"spanDayIndex\":1,"
              "\"spanTotalDays\":1,\"displayDurationMinutes\":null}");
}

// The answer written as text is what a tree of values gives, byte for byte: replacements with
// their series, birthdays with ages, spans, times, titles with escapes or invalid UTF-8.
TEST_F(Range, AnswerTextMatchesTheTree) {
    test::ComputerZone utc("UTC");
    insert({.id = "s",
            .title = "Sync \"weekly\"\n",
            .date = "2025-03-03",
            .time = "09:30",
            .rrule = "FREQ=WEEKLY",
            .revision = 4});
    // Under UTC this spans four days: 60 + 1440 + 1440 + 60 minutes. As the replacement for a day
    // of "s", it joins parent fields and spans in the same rows.
    insert({.id = "r", .title = "Moved", .date = "2025-03-12", .time = "23:00", .duration = 3000});
    insert({.id = "p", .title = "Plain", .date = "2025-03-05", .rrule = "FREQ=DAILY;COUNT=3"});
    insert({.id = "q", .title = "Bad \xff\x01", .date = "2025-03-06", .duration = 1500});
    insert({.id = "b",
            .title = "Анна",
            .date = "1990-03-07",
            .rrule = "FREQ=YEARLY",
            .kind = "BIRTHDAY",
            .birth_year = 1990});
    insert_exception("s", "2025-03-10", std::string("r"));
    // 22:00 for 600 minutes leaves 120 on 9999-12-30 and 480 on the next day. The last range below
    // ends before 9999-12-31, so it shows only the first part while the expansion works at the
    // edge of four-digit years.
    insert({.id = "end", .title = "Last", .date = "9999-12-30", .time = "22:00", .duration = 600});
    // A few months; two centuries of few occurrences; the last days there are.
    for (auto [from, until] : {std::pair{"2025-03-01", "2025-06-01"},
                               {"1900-01-01", "2100-01-01"},
                               {"9999-12-01", "9999-12-31"}}) {
        auto result = expand_calendar_range(*db, from, until);
        ASSERT_TRUE(result);
        std::string tree = "[";
        for (const auto& o : (*result)->occurrences) {
            Json rest = Json::object();
            rest["date"] = format_date(o.date);
            rest["displayTime"] = o.displayTime ? Json(format_time(*o.displayTime)) : Json();
            rest["originalDate"] = format_date(o.originalDate);
            rest["parentId"] = o.parent ? Json(o.parent->id) : Json();
            rest["parentRevision"] = o.parent ? Json(o.parent->revision) : Json();
            // Null has two causes here: the occurrence replaces nothing, or its parent is not a
            // series and so has no rule.
            rest["parentRrule"] = o.parent && o.parent->rrule ? Json(*o.parent->rrule) : Json();
            rest["parentDate"] = o.parent ? Json(o.parent->date) : Json();
            rest["displayTitle"] = std::string(o.displayTitle);
            rest["age"] = o.age ? Json(*o.age) : Json();
            rest["spanDayIndex"] = o.spanDayIndex;
            rest["spanTotalDays"] = o.spanTotalDays;
            rest["displayDurationMinutes"] =
                o.displayDurationMinutes ? Json(*o.displayDurationMinutes) : Json();
            if (tree.size() > 1)
                tree += ',';
            // The event's own text goes in first, then the other fields without their opening
            // brace, which substr(1) drops, so the two objects join into one with event as its
            // first key.
            tree += "{\"event\":" + serialize_event(*o.event) + "," + to_json_text(rest).substr(1);
        }
        tree += "]";
        // Without this an empty answer would match an empty tree and the comparison would prove
        // nothing.
        EXPECT_GT((*result)->occurrences.size(), 0u) << from;
        EXPECT_EQ(occurrences_to_json_text(**result), tree) << from;
        // Occurrences of events that the result does not hold write the same.
        RangeResult borrowed;
        // The events list of borrowed stays empty, so the writer cannot count on finding an
        // occurrence's event there.
        borrowed.occurrences = (*result)->occurrences;
        EXPECT_EQ(occurrences_to_json_text(borrowed), tree) << from;
    }
}

TEST_F(Range, BirthdaysTitlesAndAges) {
    insert({.id = "b1",
            .title = "Анна",
            .date = "1990-06-01",
            .rrule = "FREQ=YEARLY",
            .kind = "BIRTHDAY",
            .birth_year = 1990});
    // The birth year lies after the years asked for, so there is no sensible age: the row is still
    // shown, with a null age.
    insert({.id = "b2",
            .title = "Ivan",
            .date = "1990-06-02",
            .rrule = "FREQ=YEARLY",
            .kind = "BIRTHDAY",
            .birth_year = 2030});
    auto ages = [&](const char* from, const char* until) {
        auto result = expand_calendar_range(*db, from, until);
        EXPECT_TRUE(result);
        Rows out;
        for (const auto& o : (*result)->occurrences)
            out.push_back(std::string(o.displayTitle) + " " +
                          (o.age ? std::to_string(*o.age) : "-"));
        return out;
    };
    // Age is the shown year less the birth year: 2025 - 1990 = 35. The Russian title puts Анна in
    // the genitive, and leaves the Latin "Ivan" as it is.
    EXPECT_EQ(ages("2025-06-01", "2025-06-03"),
              (Rows{"День рождения Анны 35", "День рождения Ivan -"}));
    // In the year of birth the age is 0, which is a real value and must not be taken for a missing
    // one.
    EXPECT_EQ(ages("1990-06-01", "1990-06-02"), Rows{"День рождения Анны 0"});
    auto settings = store::default_local_settings();
    settings.ui_language = "en";
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    EXPECT_EQ(ages("2025-06-01", "2025-06-02"), Rows{"Анна's birthday 35"});
    // With the settings table gone the language cannot be read. The range must still succeed, with
    // the titles in Russian again instead of the English saved above.
    exec("DROP TABLE local_settings");
    EXPECT_EQ(ages("2025-06-01", "2025-06-02"), Rows{"День рождения Анны 35"});
}

TEST_F(Range, OrderOnOneDay) {
    test::ComputerZone utc("UTC");
    insert({.id = "1", .title = "Alpha", .date = "2025-03-09", .time = "20:00", .duration = 600});
    insert({.id = "2", .title = "Alpha", .date = "2025-03-10", .time = "08:00"});
    insert({.id = "3", .title = "Zeta", .date = "2025-03-10"});
    insert({.id = "4", .title = "Beta", .date = "2025-03-10", .time = "08:00"});
    // Equal day, time and title keep the load order (date, then id): these sort between and
    // after the "2" above by their ids only, told apart here by their durations.
    insert({.id = "0", .title = "Alpha", .date = "2025-03-10", .time = "08:00", .duration = 30});
    insert({.id = "5", .title = "Alpha", .date = "2025-03-10", .time = "08:00", .duration = 45});
    // All-day rows come first, then rows by time, then by title. The second part of "1" starts its
    // day at 00:00, so it leads the timed ones; its 600 minutes split into 240 and 360. The three
    // equal 08:00 Alpha rows follow ids "0", "2", "5", seen as 30, 60, 45 minutes.
    const Rows day{"2025-03-10 - Zeta 1/1 -",       "2025-03-10 00:00 Alpha 2/2 360",
                   "2025-03-10 08:00 Alpha 1/1 30", "2025-03-10 08:00 Alpha 1/1 60",
                   "2025-03-10 08:00 Alpha 1/1 45", "2025-03-10 08:00 Beta 1/1 60"};
    EXPECT_EQ(rows("2025-03-10", "2025-03-11"), day);
    // A range of many more days than occurrences takes another way to the same order.
    Rows decade{"2025-03-09 20:00 Alpha 1/2 240"};
    decade.insert(decade.end(), day.begin(), day.end());
    // The ten years hold 3653 days but only seven rows. The one extra row is the evening part of
    // "1" on 2025-03-09.
    EXPECT_EQ(rows("2020-01-01", "2030-01-01"), decade);
    // A daily series stored with an earlier date loads, and so sorts, before them all.
    insert({.id = "9",
            .title = "Alpha",
            .date = "2025-03-01",
            .time = "08:00",
            .duration = 20,
            .rrule = "FREQ=DAILY"});
    auto with_series = rows("2025-03-10", "2025-03-11");
    // Stops the test before the index below could run past the end of a shorter answer.
    ASSERT_EQ(with_series.size(), day.size() + 1);
    // The id "9" would sort last, so its place ahead of the other 08:00 Alpha rows comes from its
    // earlier stored date alone. Only the all-day row and the 00:00 row stand before it.
    EXPECT_EQ(with_series[2], "2025-03-10 08:00 Alpha 1/1 20");
}

// A range reads only the events that can show in it. Leaving the others out must change no answer:
// each range gives the text it gives with every live event expanded.
TEST_F(Range, EventsLeftOutChangeNoAnswer) {
    // This zone lies far west of Kiritimati. The event stored there for 2025-04-02 at 00:30 is
    // 10:30 UTC on 2025-04-01, and 02:30 that day here, so the range ending on 2025-04-02 must
    // read an event dated on its excluded day.
    test::ComputerZone anchorage("America/Anchorage");
    insert({.id = "weekly", .date = "2024-11-04", .time = "09:00", .rrule = "FREQ=WEEKLY"});
    insert({.id = "blank-rule", .date = "2025-03-12", .rrule = " "});
    insert({.id = "inside", .date = "2025-03-15", .time = "10:00"});
    // Eight days from a start seven days before the range reach its first day; from eight
    // days before they end the day before it.
    insert({.id = "long-7", .date = "2025-02-22", .time = "23:00", .duration = 8 * 1440});
    insert({.id = "long-8", .date = "2025-02-21", .time = "23:00", .duration = 8 * 1440});
    insert({.id = "all-day-7", .date = "2025-02-22", .duration = 7 * 1440});
    // Far east of the viewer, the day after a range starts on the range's last day.
    insert(
        {.id = "kiritimati", .date = "2025-04-02", .time = "00:30", .zone = "Pacific/Kiritimati"});
    insert({.id = "far", .date = "2019-06-01"});
    insert({.id = "odd-date", .date = "2025-3-15"});
    // A series' day moved far out of the range; a one-off far away whose exception moves it into
    // the range, and the one-off it moves to.
    insert({.id = "parent-far", .date = "2018-01-01"});
    insert({.id = "moved-in", .date = "2025-03-20", .time = "12:00"});
    insert({.id = "moved-out", .date = "2030-01-01"});
    insert_exception("parent-far", "2018-01-01", std::string("moved-in"));
    insert_exception("weekly", "2025-03-10", std::string("moved-out"));
    // Plain SQL is used to give the date column a blob. SQLite sorts every blob after any text, so
    // a date bound in a query treats this row differently from the same characters stored as text.
    exec(
        "INSERT INTO events(id,title,date,updated_at) VALUES('blob-date','Blob',"
        "CAST('2025-03-18' AS BLOB),1)");
    insert({.id = "gone", .date = "2025-03-15", .deleted_at = 7});

    // The whole expansion takes the language as an argument, so it is given the stored one;
    // otherwise titles could differ for a reason that has nothing to do with the events read.
    auto language = store::load_local_settings(*db).value().ui_language;
    const std::pair<const char*, const char*> ranges[] = {
        {"2025-03-01", "2025-04-01"}, {"2025-03-10", "2025-03-17"}, {"2025-02-28", "2025-03-01"},
        {"2025-01-01", "2026-01-01"}, {"2000-01-01", "2040-01-01"}, {"2025-04-01", "2025-04-02"},
    };
    for (const auto& [from, until] : ranges) {
        auto windowed = expand_calendar_range(*db, from, until);
        ASSERT_TRUE(windowed) << windowed.error().text;
        RangeResult whole;
        // The reference answer: the events are loaded without a date window, and the expansion
        // then fills in the occurrences from them, so the load has to come first.
        whole.events = load_events(*db, false).value();
        expand_events_in_range(whole, test::D(from), test::D(until), language);
        EXPECT_EQ(occurrences_to_json_text(**windowed), occurrences_to_json_text(whole))
            << from << " " << until;
        // Equal text alone would also pass if every range read the whole table, so the narrower
        // ranges must hold fewer events. The range from 2000 to 2040 is exempt because it covers
        // all the dates stored here, leaving nothing that has to be skipped.
        if (std::string_view(until) != "2040-01-01") {
            EXPECT_LT((*windowed)->events.size(), whole.events.size()) << from << " " << until;
        }
    }
}

// A row that does not read fails every range with the error the whole load gives, wherever its
// date lies; of several, the first in the load's order.
TEST_F(Range, RowThatDoesNotReadFailsEveryRange) {
    insert({.id = "ok", .date = "2025-03-10"});
    insert({.id = "bad", .date = "2019-06-01"});
    // Each change puts into an integer column something that does not read as one: text, a
    // fraction, a blob, or a number such as 3000000000, beyond the 32-bit limit of 2147483647.
    const char* breaks[] = {
        "duration_minutes='long'",
        "duration_minutes=3000000000",
        "duration_minutes=1.5",
        "birth_year=2.5",
        "reminder_minutes=-3000000000",
        "reminder_minutes=X'00'",
        "revision='one'",
        "updated_at=1.25",
        "updated_at='never'",
    };
    for (const char* change : breaks) {
        // Turns off the table's CHECK constraints, which could otherwise refuse the bad values
        // before the load ever sees them.
        exec("PRAGMA ignore_check_constraints=ON");
        exec(std::string("UPDATE events SET ") + change + " WHERE id='bad'");
        auto whole = load_events(*db, false);
        ASSERT_FALSE(whole) << change;
        auto range = expand_calendar_range(*db, "2025-03-01", "2025-04-01");
        ASSERT_FALSE(range) << change;
        // The bad row is dated 2019, far outside the range asked for, yet the range must give the
        // same error text as the full load.
        EXPECT_EQ(range.error().text, whole.error().text) << change;
        // A fresh row replaces the broken one, so the next change is the only fault and its error
        // cannot be hidden by an earlier one.
        exec("DELETE FROM events WHERE id='bad'");
        insert({.id = "bad", .date = "2019-06-01"});
    }
    // Bad inside the range and bad before it: the earlier date gives the error.
    exec("UPDATE events SET duration_minutes='x' WHERE id='ok'");
    // "bad" is from 2019 and "ok" from 2025, so the load meets the birth_year fault first, and the
    // error must name that column rather than duration_minutes, though only "ok" lies inside the
    // range.
    exec("UPDATE events SET birth_year=0.5 WHERE id='bad'");
    auto range = expand_calendar_range(*db, "2025-03-01", "2025-04-01");
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().text,
              "Invalid column type at index 11, name \"birth_year\": expected integer");
}

}  // namespace
}  // namespace kesa::calendar
