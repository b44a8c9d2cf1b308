#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "calendar/ics_export.hpp"
#include "calendar/range.hpp"
#include "calendar_fixture.hpp"
#include "reminders/due_reminders.hpp"
#include "util/files.hpp"

namespace kesa::calendar {
namespace {

TEST(IcsText, EscapingOrder) {
    EXPECT_EQ(ics_escape_text("a,b;c\\d\r\ne\rf\ng"), "a\\,b\\;c\\\\d\\ne\\nf\\ng");
    EXPECT_EQ(ics_escape_text("\\n"), "\\\\n");
    EXPECT_EQ(ics_escape_text("x\r\n\r\nBEGIN:VEVENT"), "x\\n\\nBEGIN:VEVENT");
}

TEST(IcsText, FoldingAt75And74Octets) {
    const std::string ascii = "SUMMARY:" + std::string(100, 'a');  // 108 octets
    EXPECT_EQ(ics_fold_line(ascii), ascii.substr(0, 75) + "\r\n " + ascii.substr(75));
    EXPECT_EQ(ics_fold_line(std::string(75, 'x')), std::string(75, 'x'));

    // Two-octet letters after an odd prefix: the first line stops at 74 octets, never inside
    // a letter, and no line passes 75 octets with its leading space.
    std::string cyrillic = "SUMMARY:";
    for (int i = 0; i < 80; ++i) cyrillic += "ж";
    std::string folded = ics_fold_line(cyrillic);
    std::vector<std::string> lines;
    for (size_t pos = 0;;) {
        size_t next = folded.find("\r\n", pos);
        lines.push_back(folded.substr(pos, next - pos));
        if (next == std::string::npos)
            break;
        pos = next + 2;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 74u);
    std::string joined = lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i][0], ' ');
        EXPECT_LE(lines[i].size(), 75u);
        EXPECT_NE(static_cast<unsigned char>(lines[i][1]) & 0xC0, 0x80u) << "split letter";
        joined += lines[i].substr(1);
    }
    EXPECT_EQ(joined, cyrillic);
}

// The lines only one side has, for a readable failure.
std::string difference(const std::vector<std::string>& theirs,
                       const std::vector<std::string>& ours) {
    std::vector<std::string> extra, missing;
    std::ranges::set_difference(theirs, ours, std::back_inserter(extra));
    std::ranges::set_difference(ours, theirs, std::back_inserter(missing));
    std::string out;
    for (const auto& l : extra) out += "\n  + " + l;
    for (const auto& l : missing) out += "\n  - " + l;
    return out;
}

class IcsExport : public test::LibraryTest {
  protected:
    std::string export_text(size_t* written = nullptr) {
        auto path = dir / "out.ics";
        auto n = write_calendar_ics(*db, path);
        EXPECT_TRUE(n) << n.error().text;
        if (written && n)
            *written = *n;
        return read_file(path).value_or("");
    }
    static bool has_line(const std::string& text, const std::string& line) {
        return text.find("\r\n" + line + "\r\n") != std::string::npos;
    }
    test::ComputerZone berlin{"Europe/Berlin"};

    // "id date HH:MM" (or "-" for all-day) for the first shown day of each occurrence in
    // [from, until), as the reader script shows the exported file in the viewer's zone.
    // `reader` names one of the script's readers; `extra` is passed on (--alarms).
    std::vector<std::string> shown_by_reader(const std::string& viewer, const std::string& from,
                                             const std::string& until,
                                             const std::string& reader = "icalendar",
                                             const std::string& extra = "") {
        auto path = dir / "calendar.ics";
        auto written = write_calendar_ics(*db, path);
        EXPECT_TRUE(written) << written.error().text;
        std::string command = std::string("/usr/bin/python3 ") + KESA_ICS_ROUNDTRIP_SCRIPT + " '" +
                              path.string() + "' " + viewer + " " + from + " " + until + " " +
                              reader + " " + extra + " 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        if (!pipe)
            return {};
        std::string output;
        char buf[4096];
        while (size_t got = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, got);
        EXPECT_EQ(::pclose(pipe), 0) << reader << ": " << output;

        std::vector<std::string> theirs;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                theirs.push_back(line);
        return theirs;
    }

    // The same lines for what Kesa shows in the computer's zone.
    std::vector<std::string> shown_here(const std::string& from, const std::string& until) {
        auto range = expand_calendar_range(*db, from, until);
        EXPECT_TRUE(range);
        std::vector<std::string> ours;
        if (!range)
            return ours;
        for (const auto& o : (*range)->occurrences)
            if (o.spanDayIndex == 1)
                ours.push_back(o.event->id + " " + format_date(o.date) + " " +
                               (o.displayTime ? format_time(*o.displayTime) : "-"));
        std::sort(ours.begin(), ours.end());
        return ours;
    }
};

TEST_F(IcsExport, EmptyCalendar) {
    size_t n = 99;
    EXPECT_EQ(export_text(&n),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kesa//Desktop 0.9.1//RU\r\n"
              "CALSCALE:GREGORIAN\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(n, 0u);
    auto missing = write_calendar_ics(*db, dir / "no" / "such" / "dir.ics");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

// A link at the chosen name (another user's, planted in a shared folder) is replaced by the file;
// what it points at is neither written nor created.
TEST_F(IcsExport, ALinkAtTheChosenNameIsReplacedNeverWrittenThrough) {
    insert({.id = "one"});
    const struct {
        const char* what;
        const char* pointed;
        std::optional<std::string> bytes;  // of the file linked to; none: the link dangles
    } cases[] = {
        {"a link to a file", "theirs.txt", "their own bytes"},
        {"a dangling link", "not-yet.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pointed = dir / c.pointed;
        const auto link = dir / (std::string(c.pointed) + ".ics");
        if (c.bytes)
            std::ofstream(pointed, std::ios::binary) << *c.bytes;
        std::filesystem::create_symlink(pointed, link);
        auto n = write_calendar_ics(*db, link);
        ASSERT_TRUE(n) << n.error().text;
        EXPECT_EQ(*n, 1u);
        EXPECT_EQ(std::filesystem::symlink_status(link).type(),
                  std::filesystem::file_type::regular);
        EXPECT_TRUE(read_file(link).value_or("").starts_with("BEGIN:VCALENDAR\r\n"));
        if (c.bytes)
            EXPECT_EQ(read_file(pointed).value_or(""), *c.bytes);
        else
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pointed)));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
}

TEST_F(IcsExport, EventLinesAndZones) {
    insert({.id = "allday",
            .duration = 1441,
            .reminder = 540,
            .additional = "[-900]",
            .location = std::string("   ")});
    insert({.id = "short", .duration = -5});
    insert({.id = "timed",
            .title = "A, B; C\\D\r\nE",
            .date = "2025-03-10",
            .time = "09:30",
            .zone = "Europe/Berlin",
            .duration = 45,
            .reminder = 15,
            .additional = "[0,-3]",
            .updated_at = 0,
            .notes = std::string("line1\nline2")});
    insert({.id = "moscow", .time = "10:00", .zone = "Europe/Moscow"});
    insert({.id = "mars", .time = "10:00", .zone = "Mars/Olympus", .rrule = "FREQ=DAILY"});
    insert_exception("mars", "2025-03-12", std::nullopt);
    insert({.id = "evil", .rrule = "FREQ=DAILY\r\nBEGIN:VEVENT"});
    size_t n = 0;
    std::string text = export_text(&n);
    EXPECT_EQ(n, 6u);
    EXPECT_TRUE(has_line(text, "DTSTART;VALUE=DATE:20250310"));
    EXPECT_TRUE(has_line(text, "DTEND;VALUE=DATE:20250312"));
    EXPECT_TRUE(has_line(text, "DTEND;VALUE=DATE:20250311"));
    EXPECT_TRUE(has_line(text, "TRIGGER:PT540M"));
    EXPECT_TRUE(has_line(text, "TRIGGER:-PT900M"));
    EXPECT_EQ(text.find("LOCATION:"), std::string::npos);
    EXPECT_TRUE(has_line(text, "DTSTART;TZID=Europe/Berlin:20250310T093000"));
    EXPECT_TRUE(has_line(text, "DURATION:PT45M"));
    EXPECT_TRUE(has_line(text, "SUMMARY:A\\, B\\; C\\\\D\\nE"));
    EXPECT_TRUE(has_line(text, "DESCRIPTION:line1\\nline2"));
    EXPECT_TRUE(has_line(text, "DTSTAMP:19700101T000000Z"));
    EXPECT_TRUE(has_line(text, "TRIGGER:-PT15M"));
    EXPECT_TRUE(has_line(text, "TRIGGER:-PT0M"));
    // A zone Kesa does not know is shown in the computer's zone, and exported so.
    EXPECT_TRUE(has_line(text, "DTSTART;TZID=Europe/Berlin:20250310T100000"));
    EXPECT_TRUE(has_line(text, "EXDATE;TZID=Europe/Berlin:20250312T100000"));
    // A rule that would break its line is not written.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              std::count(text.begin(), text.end(), '\r'));
    EXPECT_EQ(text.find("RRULE:FREQ=DAILY\r\nBEGIN"), std::string::npos);
    auto begins = [&](const std::string& what) {
        size_t count = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(begins("BEGIN:VEVENT"), 6u);
    EXPECT_EQ(begins("BEGIN:VTIMEZONE"), 2u);
    // Berlin with both observances and their yearly rules; Moscow with one fixed offset.
    size_t berlin_at = text.find("TZID:Europe/Berlin");
    size_t moscow_at = text.find("TZID:Europe/Moscow");
    ASSERT_NE(berlin_at, std::string::npos);
    ASSERT_LT(berlin_at, moscow_at);
    std::string berlin_def = text.substr(berlin_at, moscow_at - berlin_at);
    EXPECT_NE(berlin_def.find("BEGIN:DAYLIGHT\r\n"), std::string::npos);
    EXPECT_NE(berlin_def.find("RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"), std::string::npos);
    for (const char* offset :
         {"TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100"})
        EXPECT_NE(berlin_def.find(offset), std::string::npos) << offset;
    // The definition starts the year before the first event, with the offset then in force.
    EXPECT_NE(berlin_def.find("BEGIN:STANDARD\r\nDTSTART:20240101T000000\r\nTZOFFSETFROM:+0100"
                              "\r\nTZOFFSETTO:+0100\r\n"),
              std::string::npos);
    EXPECT_NE(berlin_def.find("DTSTART:20240331T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"),
              std::string::npos);
    EXPECT_NE(berlin_def.find("DTSTART:20241027T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
              std::string::npos);
    std::string moscow_def =
        text.substr(moscow_at, text.find("END:VTIMEZONE", moscow_at) - moscow_at);
    EXPECT_EQ(moscow_def.find("DAYLIGHT"), std::string::npos);
    EXPECT_NE(moscow_def.find("TZOFFSETTO:+0300"), std::string::npos);
}

TEST_F(IcsExport, SeriesReplacementsAndDeletedSeries) {
    insert({.id = "s", .date = "2025-03-03", .rrule = "FREQ=WEEKLY"});
    insert({.id = "r", .date = "2025-03-11"});
    insert_exception("s", "2025-03-10", std::string("r"));
    insert_exception("s", "2025-03-17", std::nullopt);
    insert({.id = "gone", .date = "2025-03-03", .rrule = "FREQ=WEEKLY", .deleted_at = 5});
    insert({.id = "orphan", .date = "2025-03-12"});
    insert_exception("gone", "2025-03-10", std::string("orphan"));
    size_t n = 0;
    std::string text = export_text(&n);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(has_line(text, "EXDATE;VALUE=DATE:20250310"));
    EXPECT_TRUE(has_line(text, "EXDATE;VALUE=DATE:20250317"));
    EXPECT_TRUE(has_line(text, "UID:r@kesa.app"));
    EXPECT_EQ(text.find("orphan"), std::string::npos);
}

TEST_F(IcsExport, RoundTripThroughAnICalendarReader) {
    insert({.id = "berlin",
            .date = "2025-01-06",
            .time = "09:30",
            .zone = "Europe/Berlin",
            .rrule = "FREQ=WEEKLY;BYDAY=MO,TH"});
    insert({.id = "moved", .date = "2025-04-08", .time = "11:00", .zone = "Europe/Berlin"});
    insert_exception("berlin", "2025-03-13", std::nullopt);
    insert_exception("berlin", "2025-04-07", std::string("moved"));
    insert({.id = "ny",
            .date = "2025-01-02",
            .time = "18:00",
            .zone = "America/New_York",
            .rrule = "FREQ=MONTHLY;BYDAY=1TH"});
    insert({.id = "sydney",
            .date = "2025-01-10",
            .time = "07:00",
            .zone = "Australia/Sydney",
            .rrule = "FREQ=DAILY;INTERVAL=10"});
    insert(
        {.id = "nozone", .date = "2025-02-01", .time = "08:00", .rrule = "FREQ=WEEKLY;COUNT=20"});
    insert({.id = "allday", .date = "2025-05-05", .rrule = "FREQ=YEARLY"});
    insert({.id = "bday",
            .title = "Анна",
            .date = "1990-07-15",
            .rrule = "FREQ=YEARLY",
            .kind = "BIRTHDAY"});
    insert({.id = "tokyo",
            .date = "2025-10-24",
            .time = "00:30",
            .zone = "Asia/Tokyo",
            .rrule = "FREQ=DAILY;COUNT=5"});
    insert({.id = "single", .date = "2025-06-01", .time = "23:30", .zone = "Asia/Tokyo"});

    // Zones whose rules changed within the years the events reach, and years where the database
    // gives only each zone's rule.
    insert({.id = "mexico21",
            .date = "2021-03-01",
            .time = "10:00",
            .zone = "America/Mexico_City",
            .rrule = "FREQ=WEEKLY;UNTIL=20211231"});
    insert({.id = "mexico25",
            .date = "2025-07-01",
            .time = "10:00",
            .zone = "America/Mexico_City",
            .rrule = "FREQ=DAILY;COUNT=40"});
    insert({.id = "mexico_all",
            .date = "2021-01-04",
            .time = "08:00",
            .zone = "America/Mexico_City",
            .rrule = "FREQ=MONTHLY;BYDAY=1MO"});
    insert({.id = "berlin45",
            .date = "2045-01-02",
            .time = "09:00",
            .zone = "Europe/Berlin",
            .rrule = "FREQ=WEEKLY;BYDAY=MO;UNTIL=20451231"});
    insert({.id = "almaty",
            .date = "2023-06-05",
            .time = "12:00",
            .zone = "Asia/Almaty",
            .rrule = "FREQ=MONTHLY"});

    struct View {
        const char* computer;
        const char* from;
        const char* until;
    };
    const View views[] = {
        {"UTC", "2021-01-01", "2022-01-01"},
        {"UTC", "2025-01-01", "2026-01-01"},
        {"UTC", "2045-01-01", "2046-01-01"},
        {"Europe/Berlin", "2025-01-01", "2026-01-01"},
    };
    for (const auto& v : views) {
        SCOPED_TRACE(std::string(v.computer) + " " + v.from);
        test::ComputerZone computer(v.computer);
        std::vector<std::string> ours = shown_here(v.from, v.until);
        EXPECT_GT(ours.size(), 50u);
        EXPECT_EQ(shown_by_reader(v.computer, v.from, v.until), ours);
    }
}

// Other programs read the file's rules by the letter: UNTIL compared as an instant, and a yearly
// rule from 29 February only in leap years. Each case must give them the days Kesa shows.
struct ReaderCase {
    test::RawEvent event;
    const char* rrule_line;  // the rule as written, where it does not depend on the viewer
};

class IcsReaders : public IcsExport {
  protected:
    void insert_cases(const std::vector<ReaderCase>& cases) {
        for (const auto& c : cases) insert(c.event);
    }

    void expect_same_days(const std::vector<ReaderCase>& cases, const std::string& from,
                          const std::string& until,
                          const std::vector<std::string>& readers = {"icalendar"}) {
        const std::string text = export_text();
        for (const auto& c : cases) {
            if (c.rrule_line) {
                EXPECT_TRUE(has_line(text, c.rrule_line)) << c.event.id << ": " << c.rrule_line;
            }
        }
        for (const char* viewer : {"UTC", "Europe/Berlin", "America/New_York"}) {
            SCOPED_TRACE(viewer);
            test::ComputerZone computer(viewer);
            std::vector<std::string> ours = shown_here(from, until);
            for (const auto& c : cases)
                EXPECT_TRUE(std::ranges::any_of(ours, [&](const std::string& l) {
                    return l.starts_with(c.event.id + " ");
                })) << c.event.id;
            for (const auto& reader : readers) {
                auto theirs = shown_by_reader(viewer, from, until, reader);
                EXPECT_EQ(theirs, ours)
                    << reader << ": reader +, Kesa -" << difference(theirs, ours);
            }
        }
    }
};

// Every reader of the script. recurring-ical-events takes its zones from icalendar, which knows
// no transition after 2038, and takes the later of a local time that occurs twice (RFC 5545
// wants the earlier), so tests of those read with the first reader alone.
const std::vector<std::string> kAllReaders = {"icalendar", "recurring", "vobject"};

TEST_F(IcsReaders, KeepTheLastDayOfATimedSeriesEndedOnADate) {
    auto timed = [](const char* id, const char* date, const char* time,
                    std::optional<std::string> zone, const char* rrule) {
        return test::RawEvent{
            .id = id, .date = date, .time = time, .zone = std::move(zone), .rrule = rrule};
    };
    const std::vector<ReaderCase> cases{
        {timed("berlin", "2025-01-05", "09:30", "Europe/Berlin", "FREQ=DAILY;UNTIL=20250109"),
         "RRULE:FREQ=DAILY;UNTIL=20250109T203000Z"},
        // Late in the evening the last occurrence is on the next UTC day.
        {timed("ny", "2025-01-06", "20:00", "America/New_York",
               "FREQ=WEEKLY;UNTIL=20250110;BYDAY=MO,FR"),
         "RRULE:FREQ=WEEKLY;UNTIL=20250111T130000Z;BYDAY=MO,FR"},
        {timed("utc", "2025-01-05", "09:30", "UTC", "FREQ=DAILY;UNTIL=20250109"),
         "RRULE:FREQ=DAILY;UNTIL=20250109T213000Z"},
        // Clocks change on the last day: its occurrence is in the new offset.
        {timed("berlin_spring", "2025-03-25", "09:30", "Europe/Berlin",
               "FREQ=DAILY;UNTIL=20250330"),
         "RRULE:FREQ=DAILY;UNTIL=20250330T193000Z"},
        {timed("ny_fall", "2025-10-28", "23:30", "America/New_York", "FREQ=DAILY;UNTIL=20251102"),
         "RRULE:FREQ=DAILY;UNTIL=20251103T163000Z"},
        // Santiago skips the midnight after 6 September (00:00 is 01:00), and after 5 April
        // goes back from midnight to 23:00, so 23:30 that day occurs twice.
        {timed("santiago_gap", "2025-09-02", "23:30", "America/Santiago",
               "FREQ=DAILY;UNTIL=20250906"),
         "RRULE:FREQ=DAILY;UNTIL=20250907T153000Z"},
        {timed("santiago_back", "2025-04-01", "23:30", "America/Santiago",
               "FREQ=DAILY;UNTIL=20250405"),
         "RRULE:FREQ=DAILY;UNTIL=20250406T143000Z"},
        // Without a zone the event is shown, and exported, in the computer's zone.
        {timed("nozone", "2025-02-01", "12:00", std::nullopt, "FREQ=DAILY;UNTIL=20250205"),
         nullptr},
    };
    insert_cases(cases);
    expect_same_days(cases, "2025-01-01", "2026-01-01");
}

TEST_F(IcsReaders, ShowALeapDayBirthdayOnTheDaysKesaDoes) {
    auto birthday = [](const char* id, const char* date, const char* rrule) {
        return test::RawEvent{.id = id,
                              .title = "Анна",
                              .date = date,
                              .rrule = rrule,
                              .kind = "BIRTHDAY",
                              .birth_year = 1980};
    };
    test::RawEvent plain{.id = "plain", .date = "2000-02-29", .rrule = "FREQ=YEARLY"};
    const std::vector<ReaderCase> cases{
        {birthday("leap", "2000-02-29", "FREQ=YEARLY"),
         "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1"},
        {birthday("leap_count", "2000-02-29", "FREQ=YEARLY;COUNT=6"),
         "RRULE:FREQ=YEARLY;COUNT=6;BYMONTH=2;BYMONTHDAY=-1"},
        {birthday("leap_until", "2004-02-29", "FREQ=YEARLY;UNTIL=20230228"),
         "RRULE:FREQ=YEARLY;UNTIL=20230228;BYMONTH=2;BYMONTHDAY=-1"},
        {birthday("leap_interval", "2004-02-29", "FREQ=YEARLY;INTERVAL=3"),
         "RRULE:FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYMONTHDAY=-1"},
        {birthday("leap_exdate", "2008-02-29", "FREQ=YEARLY"),
         "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1"},
        // An ordinary yearly event on 29 February occurs in leap years only, here too.
        {plain, "RRULE:FREQ=YEARLY"},
    };
    insert_cases(cases);
    insert_exception("leap_exdate", "2009-02-28", std::nullopt);
    expect_same_days(cases, "2000-01-01", "2031-01-01", kAllReaders);
}

// Zones whose events all lie well past the database's explicit transitions: the definition must
// still carry each zone's yearly rule, so that readers keep daylight time in every later year.
TEST_F(IcsReaders, KeepDaylightTimeForZonesFirstUsedFarAhead) {
    auto timed = [](const char* id, const char* date, const char* time, const char* zone,
                    const char* rrule) {
        return test::RawEvent{.id = id, .date = date, .time = time, .zone = zone, .rrule = rrule};
    };
    const std::vector<ReaderCase> cases{
        // Cairo's clocks go back at 24:00 on the last Thursday of October, which is 1 November
        // in some years (2154 among them); a series from 2030 on needs that rule as well.
        {timed("cairo2030", "2030-01-01", "12:00", "Africa/Cairo", "FREQ=DAILY"), nullptr},
        {timed("berlin2102", "2102-03-01", "18:00", "Europe/Berlin", "FREQ=DAILY;INTERVAL=3"),
         nullptr},
        {timed("ny2110", "2110-01-06", "09:00", "America/New_York", "FREQ=WEEKLY"), nullptr},
        // Southern hemisphere: the year begins in daylight time.
        {timed("sydney2128", "2128-01-05", "07:00", "Australia/Sydney", "FREQ=WEEKLY"), nullptr},
        {timed("cairo2140", "2140-03-01", "23:30", "Africa/Cairo", "FREQ=DAILY"), nullptr},
        // Clocks change at midnight, on a day that moves within a week of days.
        {timed("santiago2150", "2150-06-01", "23:30", "America/Santiago", "FREQ=DAILY;INTERVAL=2"),
         nullptr},
        {timed("ny2199", "2199-12-01", "20:00", "America/New_York", "FREQ=DAILY;UNTIL=22001231"),
         nullptr},
    };
    insert_cases(cases);
    struct Window {
        const char* from;
        const char* until;
        size_t started;  // the cases, in order, that have begun by then
    };
    for (const Window& w :
         {Window{"2130-01-01", "2131-01-01", 4}, Window{"2154-01-01", "2155-01-01", 6},
          Window{"2160-01-01", "2161-01-01", 6}, Window{"2200-01-01", "2201-01-01", 7}}) {
        SCOPED_TRACE(w.from);
        expect_same_days(std::vector<ReaderCase>(cases.begin(), cases.begin() + w.started), w.from,
                         w.until);
    }
}

// Rules stored in lower case or with blanks (the command accepts them, sync and restore carry
// them) go out in the form every reader takes, meaning the dates Kesa shows.
TEST_F(IcsReaders, WriteRulesInCanonicalForm) {
    auto event = [](const char* id, std::optional<std::string> time, const char* rrule) {
        return test::RawEvent{.id = id,
                              .date = "2025-01-06",
                              .time = std::move(time),
                              .zone = std::string("Europe/Berlin"),
                              .rrule = rrule};
    };
    const std::vector<ReaderCase> cases{
        {event("lower", std::nullopt, "freq=daily;count=3"), "RRULE:FREQ=DAILY;COUNT=3"},
        {event("blank_count", std::nullopt, "FREQ=DAILY; COUNT = 3 "), "RRULE:FREQ=DAILY;COUNT=3"},
        {event("line_end", std::nullopt, "FREQ=DAILY;COUNT=4\n;"), "RRULE:FREQ=DAILY;COUNT=4"},
        {event("tab_nbsp", std::nullopt, "FREQ=DAILY;\tCOUNT=2\u00A0"), "RRULE:FREQ=DAILY;COUNT=2"},
        {event("weekly", "09:30", " freq = weekly ; byday = mo , th ; interval = +2 ; wkst = su"),
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TH;INTERVAL=2;WKST=SU"},
        {event("ordinals", "18:00", "Freq=Monthly;ByDay= +1mo, -1fr ;Count=6"),
         "RRULE:FREQ=MONTHLY;BYDAY=1MO,-1FR;COUNT=6"},
        {event("setpos", std::nullopt, "freq=monthly;byday=mo,tu,we,th,fr; bysetpos = -1 ,1"),
         "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1,1"},
        {event("yearly", std::nullopt, "bymonth= 3, 9 ;FREQ=yearly;bymonthday= -1;until=20300101"),
         "RRULE:FREQ=YEARLY;BYMONTH=3,9;BYMONTHDAY=-1;UNTIL=20300101"},
        // A timed series' end goes out halfway between its last occurrence and the next one.
        {event("until_instant", "12:00", "freq=daily;until=20250110t110000z"),
         "RRULE:FREQ=DAILY;UNTIL=20250110T230000Z"},
        // A date-only end beside a timed start still keeps that day's occurrence.
        {event("until_date", "20:00", "freq=weekly; until = 20250127"),
         "RRULE:FREQ=WEEKLY;UNTIL=20250128T070000Z"},
        // Entries Kesa passes over are left out: a bad weekday, a repeat, an unknown part.
        {event("skipped", std::nullopt, "FREQ=WEEKLY;BYDAY=MO,XX,mo;X-NAME=1;COUNT=5"),
         "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=5"},
    };
    insert_cases(cases);
    expect_same_days(cases, "2025-01-01", "2031-01-01", kAllReaders);
}

// Rule texts that Kesa reads otherwise than RFC 5545 does, or not at all (the command accepts
// some of them, sync and restore bring the others): three independent readers of the file must
// show the dates Kesa shows, and fire the reminders Kesa fires, all-day and timed.
TEST_F(IcsReaders, MeanTheDatesKesaShowsForEveryRuleForm) {
    struct Form {
        const char* id;
        const char* date;
        const char* rrule;
        size_t shown;  // Kesa's dates of the all-day series in 2026-2031
        std::vector<const char*> cancelled = {};
    };
    const std::vector<Form> forms{
        // Yearly month days: the start's month only.
        {"yearly_15", "2026-03-04", "FREQ=YEARLY;BYMONTHDAY=15", 6},
        {"yearly_last", "2026-04-10", "FREQ=YEARLY;BYMONTHDAY=-1", 6},
        {"yearly_two", "2026-05-01", "FREQ=YEARLY;INTERVAL=2;BYMONTHDAY=1,15", 6},
        // Beside month days a weekday only narrows them, whatever its ordinal.
        {"yearly_fri13", "2026-02-01", "FREQ=YEARLY;BYMONTHDAY=13;BYDAY=2FR", 1},
        {"monthly_fri13", "2026-01-01", "FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=1FR", 10},
        // Rules Kesa cannot read, and COUNT=0, show one date.
        {"interval_abc", "2026-01-05", "FREQ=DAILY;INTERVAL=abc", 1},
        {"no_freq", "2026-01-05", "COUNT=3", 1},
        {"hourly", "2026-01-05", "FREQ=HOURLY;COUNT=3", 1},
        {"count_minus", "2026-01-05", "FREQ=DAILY;COUNT=-1", 1},
        {"count_zero", "2026-01-05", "FREQ=DAILY;COUNT=0", 1},
        {"count_zero_fri", "2026-01-05", "FREQ=WEEKLY;BYDAY=FR;COUNT=0", 1},
        {"interval_abc_cancelled", "2026-02-02", "FREQ=DAILY;INTERVAL=abc", 0, {"2026-02-02"}},
        {"count_zero_cancelled", "2026-01-05", "FREQ=WEEKLY;BYDAY=FR;COUNT=0", 0, {"2026-01-09"}},
        // Parts Kesa passes over: ordinals in daily and weekly rules, BYSETPOS in a daily rule,
        // month days in a weekly one.
        {"daily_ordinal", "2026-01-05", "FREQ=DAILY;BYDAY=-1SU;COUNT=4", 4},
        {"daily_setpos", "2026-01-05", "FREQ=DAILY;BYDAY=MO,TU;BYSETPOS=2;UNTIL=20260331", 26},
        {"weekly_ordinal", "2026-01-05", "FREQ=WEEKLY;BYDAY=1MO,FR;COUNT=6", 6},
        {"weekly_monthday", "2026-01-05", "FREQ=WEEKLY;BYMONTHDAY=1;COUNT=5", 5},
        // An UNTIL instant: the all-day series keeps its UTC date.
        {"until_instant", "2026-01-05", "FREQ=DAILY;UNTIL=20260120T090000Z", 16},
        // Starts that are not on the rule; Kesa counts from the first date on it.
        {"daily_monthdays", "2026-01-05", "FREQ=DAILY;BYMONTHDAY=1,15,-1", 215},
        {"daily_monthdays_count", "2026-01-05", "FREQ=DAILY;BYMONTHDAY=1,15,-1;COUNT=5", 5},
        {"weekly_february", "2026-01-02", "FREQ=WEEKLY;BYMONTH=2;BYDAY=FR", 24},
        {"weekly_february_two", "2026-01-02", "FREQ=WEEKLY;INTERVAL=2;BYMONTH=2;BYDAY=FR;COUNT=5",
         5},
        {"monthly_march", "2026-01-15", "FREQ=MONTHLY;BYMONTH=3;COUNT=3", 3},
        // The first date on the rule cancelled, and a later one: both still count.
        {"monday_cancelled",
         "2026-01-06",
         "FREQ=WEEKLY;BYDAY=MO;COUNT=4",
         2,
         {"2026-01-12", "2026-01-26"}},
        // No date at all.
        {"never", "2026-01-05", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", 0},
        {"ended_before", "2026-01-05", "FREQ=DAILY;UNTIL=20251231", 0},
    };
    for (const Form& f : forms) {
        for (bool timed : {false, true}) {
            std::string id = std::string(f.id) + (timed ? "_t" : "");
            insert({.id = id,
                    .date = f.date,
                    .time = timed ? std::optional<std::string>("23:30") : std::nullopt,
                    .zone = timed ? std::optional<std::string>("Europe/Berlin") : std::nullopt,
                    .rrule = f.rrule,
                    .reminder = timed ? 15 : 540,
                    .additional = timed ? "[]" : "[-900]"});
            for (const char* day : f.cancelled) insert_exception(id, day, std::nullopt);
        }
    }
    // A birthday keeps one date a year whatever BYSETPOS says.
    insert({.id = "birthday_setpos",
            .title = "Анна",
            .date = "1990-07-15",
            .rrule = "FREQ=YEARLY;BYSETPOS=2",
            .kind = "BIRTHDAY",
            .reminder = 540});

    const std::string from = "2026-01-01", until = "2032-01-01";
    for (const char* viewer : {"Europe/Berlin", "Asia/Tokyo"}) {
        SCOPED_TRACE(viewer);
        test::ComputerZone computer(viewer);
        std::vector<std::string> ours = shown_here(from, until);
        if (std::string(viewer) == "Europe/Berlin") {
            for (const Form& f : forms) {
                EXPECT_EQ(std::ranges::count_if(ours,
                                                [&](const std::string& l) {
                                                    return l.starts_with(std::string(f.id) + " ");
                                                }),
                          f.shown)
                    << f.id;
            }
        }
        for (const auto& reader : kAllReaders) {
            SCOPED_TRACE(reader);
            auto theirs = shown_by_reader(viewer, from, until, reader);
            EXPECT_EQ(theirs, ours) << "reader +, Kesa -" << difference(theirs, ours);
        }
    }

    // The reminders, in a zone without clock changes: an alarm's trigger is an exact duration,
    // which an all-day reminder's time of day is not on the days the clocks change.
    test::ComputerZone computer("Asia/Tokyo");
    auto events = load_events(*db, false);
    ASSERT_TRUE(events);
    std::vector<std::string> fired;
    const Zone zone = Zone::computer();
    for (int year = 2026; year < 2032; ++year) {
        using namespace std::chrono;
        const reminders::WallTime lower{sys_days{std::chrono::year{year} / 1 / 1} - seconds{1}};
        const reminders::WallTime now{sys_days{std::chrono::year{year + 1} / 1 / 1} - seconds{2}};
        for (const auto& e : *events)
            for (const auto& r :
                 reminders::collect_event_reminders(e, lower, now, false, 540, "en", zone).due) {
                auto at = floor<minutes>(r.fireAt);
                auto day = floor<days>(at);
                fired.push_back(r.eventId + " " + format_date(Date{day.time_since_epoch()}) + "T" +
                                format_time(static_cast<int>((at - day).count())) + "Z");
            }
    }
    std::sort(fired.begin(), fired.end());
    EXPECT_GT(fired.size(), 500u);
    for (const auto& reader : kAllReaders) {
        SCOPED_TRACE(reader);
        auto theirs = shown_by_reader("Asia/Tokyo", from, until, reader, "--alarms");
        EXPECT_EQ(theirs, fired) << "reader +, Kesa -" << difference(theirs, fired);
    }
}

// Series whose dates Kesa's own walk decides otherwise than the rule's letter. Each group is read
// by the readers named, in each window and viewer's zone, against what Kesa shows.
struct WalkForm {
    test::RawEvent event;
    std::vector<std::string> lines;  // lines the file holds for it
    bool shown = true;               // Kesa shows a date of it in some window
};

struct ReadWindow {
    const char* from;
    const char* until;
    std::vector<const char*> viewers;
};

class IcsWalks : public IcsReaders {
  protected:
    static test::RawEvent event(const char* id, const char* date, std::optional<std::string> time,
                                std::optional<std::string> zone, const char* rrule) {
        return test::RawEvent{.id = id,
                              .date = date,
                              .time = std::move(time),
                              .zone = std::move(zone),
                              .rrule = rrule};
    }

    std::string check(const std::vector<WalkForm>& forms, const std::vector<ReadWindow>& windows,
                      const std::vector<std::string>& readers) {
        for (const auto& f : forms) insert(f.event);
        const std::string text = export_text();
        for (const auto& f : forms)
            for (const auto& l : f.lines) EXPECT_TRUE(has_line(text, l)) << f.event.id << ": " << l;
        std::set<std::string> shown;
        for (const auto& w : windows) {
            for (const char* viewer : w.viewers) {
                SCOPED_TRACE(std::string(viewer) + " " + w.from);
                test::ComputerZone computer(viewer);
                std::vector<std::string> ours = shown_here(w.from, w.until);
                for (const auto& reader : readers) {
                    SCOPED_TRACE(reader);
                    auto theirs = shown_by_reader(viewer, w.from, w.until, reader);
                    EXPECT_EQ(theirs, ours) << "reader +, Kesa -" << difference(theirs, ours);
                }
                for (const auto& l : ours) shown.insert(l.substr(0, l.find(' ')));
            }
        }
        for (const auto& f : forms) EXPECT_EQ(shown.contains(f.event.id), f.shown) << f.event.id;
        return text;
    }
};

// A timed series whose local time is skipped on some dates: Kesa drops those dates and does not
// count them, where other programs show them shifted and count them. Libical is left out here: it
// shows the day after a clock change in the old offset, and matches no EXDATE in the gap.
TEST_F(IcsWalks, DropTheDatesKesaDropsInASkippedHour) {
    const std::vector<WalkForm> forms{
        // Cairo skips the midnight hour of the last Friday in April.
        {event("cairo", "2026-04-03", "00:30", "Africa/Cairo", "FREQ=WEEKLY;BYDAY=FR;COUNT=200"),
         {"RRULE:FREQ=WEEKLY;BYDAY=FR;UNTIL=20300222T103000Z",
          "EXDATE;TZID=Africa/Cairo:20260424T003000", "EXDATE;TZID=Africa/Cairo:20270430T003000",
          "EXDATE;TZID=Africa/Cairo:20280428T003000", "EXDATE;TZID=Africa/Cairo:20290427T003000"}},
        // Every date in a skipped hour: no date at all.
        {event("berlin_gap", "2026-03-29", "02:30", "Europe/Berlin",
               "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"),
         {"RRULE:FREQ=YEARLY;COUNT=1", "EXDATE;TZID=Europe/Berlin:20260329T023000"},
         false},
        // Without an end: the skipped dates as far as a walk from the start reaches (30,000
        // days here), and no farther than the zone database's table of changes.
        // (02:30 in New York is skipped in March and never occurs twice, which some readers
        // would place otherwise.)
        {event("daily_gap", "2026-01-01", "02:30", "America/New_York", "FREQ=DAILY"),
         {"RRULE:FREQ=DAILY", "EXDATE;TZID=America/New_York:20260308T023000",
          "EXDATE;TZID=America/New_York:20350311T023000",
          "EXDATE;TZID=America/New_York:21070313T023000"}},
        {event("ny_gap", "2026-01-11", "02:15", "America/New_York", "FREQ=MONTHLY;BYDAY=2SU"),
         {"RRULE:FREQ=MONTHLY;BYDAY=2SU", "EXDATE;TZID=America/New_York:20260308T021500",
          "EXDATE;TZID=America/New_York:24000312T021500"}},
    };
    const std::string text = check(
        forms, {{"2026-01-01", "2031-01-01", {"Europe/Berlin", "America/New_York", "Asia/Tokyo"}}},
        {"icalendar", "recurring", "vobject", "icaljs"});
    EXPECT_EQ(text.find("EXDATE;TZID=America/New_York:21080311T023000"), std::string::npos)
        << "past the walk's reach";
}

// The cap of 30,000 periods that ends a walk from the series start (a COUNT, a daily rule with
// parts), and BYDAY entries that no month has, which other programs refuse.
TEST_F(IcsWalks, EndWhereKesasWalkEndsAndLeaveOutWhatNeverMatches) {
    const std::vector<WalkForm> forms{
        {event("monday_1900", "1900-01-01", std::nullopt, std::nullopt, "FREQ=DAILY;BYDAY=MO"),
         {"RRULE:FREQ=DAILY;BYDAY=MO;UNTIL=19820215"}},
        {event("count_1920", "1920-01-01", std::nullopt, std::nullopt, "FREQ=DAILY;COUNT=40000"),
         {"RRULE:FREQ=DAILY;UNTIL=20020218"}},
        {event("sixth", "2026-01-05", std::nullopt, std::nullopt, "FREQ=MONTHLY;BYDAY=1MO,6TH"),
         {"RRULE:FREQ=MONTHLY;BYDAY=1MO"}},
        {event("fifty_third", "2026-01-30", "18:00", "Europe/Berlin",
               "FREQ=MONTHLY;BYDAY=-1FR,53TU"),
         {"RRULE:FREQ=MONTHLY;BYDAY=-1FR"}},
        {event("november", "2026-11-26", std::nullopt, std::nullopt,
               "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH,6FR"),
         {"RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=4TH"}},
        {event("only_sixth", "2026-01-05", std::nullopt, std::nullopt, "FREQ=MONTHLY;BYDAY=6TH"),
         {"RRULE:FREQ=MONTHLY;COUNT=1", "EXDATE;VALUE=DATE:20260105"},
         false},
    };
    check(forms,
          {{"2026-01-01", "2029-01-01", {"Europe/Berlin", "Asia/Tokyo"}},
           {"1981-06-01", "1982-06-01", {"UTC"}},
           {"2001-06-01", "2002-06-01", {"UTC"}}},
          {"icalendar", "recurring", "vobject", "libical", "icaljs"});
}

}  // namespace
}  // namespace kesa::calendar
