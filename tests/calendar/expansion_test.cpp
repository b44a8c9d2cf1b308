/*
 * Checks two calculations against worked answers: turning a recurrence rule into the dates it
 * gives within a window, and turning a local wall time in a zone into a UTC instant. Most checks
 * are table rows held as text. A loop parses each row, makes one call and compares the whole
 * result, so a missing, extra or misplaced date fails the row. Rows share no state and can be
 * added or reordered freely. One long weekly series stands apart, because its expected dates are
 * computed instead of listed.
 */
#include <gtest/gtest.h>

#include "calendar/expansion.hpp"
#include "calendar/time_zones.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

using test::D;

// Keeps the order of the texts. Vectors compare element by element, so a row has to list its dates
// in the order the expansion returns them, earliest first.
std::vector<Date> dates(std::initializer_list<const char*> texts) {
    std::vector<Date> out;
    for (auto t : texts) out.push_back(D(t));
    return out;
}

// Rows fill this by position, so a new field belongs at the end with a default; anywhere else it
// shifts the values of existing rows. A row that sets a time must also spell out birthday and
// excluded before it.
struct Case {
    const char* name;
    const char* start;
    // No rule and a blank rule are separate inputs with the same outcome: the start date alone.
    std::optional<std::string> rule;
    const char* from;
    // The window is half-open: from is included, until is not. A daily series with both set to
    // 2025-03-12 therefore gives nothing.
    const char* until;
    std::vector<Date> expected;
    // Decides what 29 February becomes in common years. From 2024-02-29, a yearly rule gives
    // 2025-02-28 when this is true, and nothing before 2028-02-29 when it is false.
    bool birthday = false;
    // An excluded date still uses up COUNT: three days from 1 March with the 2nd excluded end on
    // the 3rd, not the 4th.
    std::vector<const char*> excluded = {};
    // Minutes after local midnight; none means all-day. This changes how an UNTIL instant is read.
    // All-day series compare dates, so 20250305T000000Z keeps 5 March. At 09:00 in Kaliningrad
    // (UTC+2) the occurrence is at 07:00Z, so an UNTIL of 070000Z keeps that day and 065959Z drops
    // it.
    std::optional<int> time = std::nullopt;
    std::optional<std::string> zone = std::nullopt;
};

TEST(ExpandRrule, Table) {
    // Two rows worked through. With WKST=SU, Sunday 2 March opens its week, so the 3rd shares it
    // and the next active week starts on the 16th. With WKST=MO, the 2nd closes the week of 24
    // February, so the next active week is 10 to 16 March. For phase, 2000-01-01 to 2025-03-02 is
    // 9192 days, exactly 3064 steps of three.
    const Case cases[] = {
        {"start off the rule: first Monday after a Tuesday start", "2025-03-04",
         "FREQ=WEEKLY;BYDAY=MO", "2025-03-01", "2025-03-20", dates({"2025-03-10", "2025-03-17"})},
        {"COUNT counts dates before the window", "2025-03-01", "FREQ=DAILY;COUNT=3", "2025-03-02",
         "2025-03-10", dates({"2025-03-02", "2025-03-03"})},
        {"COUNT counts excluded dates",
         "2025-03-01",
         "FREQ=DAILY;COUNT=3",
         "2025-03-02",
         "2025-03-10",
         dates({"2025-03-03"}),
         false,
         {"2025-03-02"}},
        {"UNTIL date is inclusive", "2025-03-01", "FREQ=DAILY;UNTIL=20250305", "2025-03-01",
         "2025-03-10",
         dates({"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05"})},
        {"UNTIL instant on an all-day series compares dates", "2025-03-03",
         "FREQ=DAILY;UNTIL=20250305T000000Z", "2025-03-01", "2025-03-10",
         dates({"2025-03-03", "2025-03-04", "2025-03-05"})},
        {"UNTIL instant equal to the start is included",
         "2025-03-03",
         "FREQ=DAILY;UNTIL=20250305T070000Z",
         "2025-03-01",
         "2025-03-10",
         dates({"2025-03-03", "2025-03-04", "2025-03-05"}),
         false,
         {},
         9 * 60,
         "Europe/Kaliningrad"},
        {"UNTIL instant a second before the start is not",
         "2025-03-03",
         "FREQ=DAILY;UNTIL=20250305T065959Z",
         "2025-03-01",
         "2025-03-10",
         dates({"2025-03-03", "2025-03-04"}),
         false,
         {},
         9 * 60,
         "Europe/Kaliningrad"},
        {"WKST=SU keeps the two-week phase of Sunday weeks", "2025-03-02",
         "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,MO", "2025-03-01", "2025-04-01",
         dates(
             {"2025-03-02", "2025-03-03", "2025-03-16", "2025-03-17", "2025-03-30", "2025-03-31"})},
        {"WKST=MO gives other dates", "2025-03-02", "FREQ=WEEKLY;INTERVAL=2;WKST=MO;BYDAY=SU,MO",
         "2025-03-01", "2025-04-01",
         dates({"2025-03-02", "2025-03-10", "2025-03-16", "2025-03-24", "2025-03-30"})},
        {"BYSETPOS -1: last working day", "2025-01-01",
         "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "2025-01-01", "2025-05-01",
         dates({"2025-01-31", "2025-02-28", "2025-03-31", "2025-04-30"})},
        {"BYSETPOS 1,-1", "2025-01-01", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1",
         "2025-01-01", "2025-02-01", dates({"2025-01-01", "2025-01-31"})},
        {"-1FR on a month ending on Friday", "2025-02-01", "FREQ=MONTHLY;BYDAY=-1FR", "2025-02-01",
         "2025-03-01", dates({"2025-02-28"})},
        {"5MO in a month of four Mondays",
         "2025-02-01",
         "FREQ=MONTHLY;BYDAY=5MO",
         "2025-02-01",
         "2025-03-01",
         {}},
        {"Friday the 13th", "2025-01-01", "FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=FR", "2025-01-01",
         "2026-01-01", dates({"2025-06-13"})},
        {"fourth Thursday of November", "2020-01-01", "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH",
         "2024-01-01", "2026-01-01", dates({"2024-11-28", "2025-11-27"})},
        {"20th Monday of the year", "2025-01-01", "FREQ=YEARLY;BYDAY=20MO", "2025-01-01",
         "2026-01-01", dates({"2025-05-19"})},
        {"last day of the start's month", "2025-02-10", "FREQ=YEARLY;BYMONTHDAY=-1", "2025-01-01",
         "2029-01-01", dates({"2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"})},
        {"monthly on the 31st skips short months", "2025-01-31", "FREQ=MONTHLY", "2025-01-01",
         "2025-06-01", dates({"2025-01-31", "2025-03-31", "2025-05-31"})},
        {"yearly from 29 February skips common years", "2024-02-29", "FREQ=YEARLY", "2025-01-01",
         "2029-01-01", dates({"2028-02-29"})},
        {"a birthday on 29 February falls on 28 February", "2024-02-29", "FREQ=YEARLY",
         "2025-01-01", "2029-01-01",
         dates({"2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"}), true},
        {"a 29 February birthday with COUNT", "2024-02-29", "FREQ=YEARLY;COUNT=5", "2020-01-01",
         "2040-01-01",
         dates({"2024-02-29", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"}), true},
        {"a birthday without a rule", "2024-02-29", std::nullopt, "2020-01-01", "2040-01-01",
         dates({"2024-02-29"}), true},
        {"a birthday series with an interval", "2020-05-01", "FREQ=YEARLY;INTERVAL=2", "2023-01-01",
         "2027-01-01", dates({"2024-05-01", "2026-05-01"}), true},
        {"blank rule", "2025-03-10", "  ", "2025-03-01", "2025-04-01", dates({"2025-03-10"})},
        {"no FREQ", "2025-03-10", "COUNT=3", "2025-03-01", "2025-04-01", dates({"2025-03-10"})},
        {"unreadable INTERVAL", "2025-03-10", "FREQ=DAILY;INTERVAL=x", "2025-03-01", "2025-04-01",
         dates({"2025-03-10"})},
        {"single occurrence excluded",
         "2025-03-10",
         std::nullopt,
         "2025-03-01",
         "2025-04-01",
         {},
         false,
         {"2025-03-10"}},
        {"empty window", "2025-03-10", "FREQ=DAILY", "2025-03-12", "2025-03-12", {}},
        {"daily with an interval jumps in phase", "2000-01-01", "FREQ=DAILY;INTERVAL=3",
         "2025-03-01", "2025-03-08", dates({"2025-03-02", "2025-03-05"})},
        {"monthly with an interval jumps in phase", "2000-01-15", "FREQ=MONTHLY;INTERVAL=5",
         "2025-01-01", "2026-01-01", dates({"2025-01-15", "2025-06-15", "2025-11-15"})},
        {"DAILY with BYDAY begun 30000 days before the window hits the cap",
         "1900-01-01",
         "FREQ=DAILY;BYDAY=MO",
         "2025-01-01",
         "2025-02-01",
         {}},
        {"a skipped local time gives no date and uses no count",
         "2025-03-28",
         "FREQ=DAILY;COUNT=4",
         "2025-03-01",
         "2025-05-01",
         dates({"2025-03-28", "2025-03-29", "2025-03-31", "2025-04-01"}),
         false,
         {},
         2 * 60 + 30,
         "Europe/Berlin"},
        {"New York's skipped hour",
         "2025-03-08",
         "FREQ=DAILY",
         "2025-03-08",
         "2025-03-11",
         dates({"2025-03-08", "2025-03-10"}),
         false,
         {},
         2 * 60 + 30,
         "America/New_York"},
        {"a repeated local time still occurs",
         "2025-10-25",
         "FREQ=DAILY",
         "2025-10-25",
         "2025-10-28",
         dates({"2025-10-25", "2025-10-26", "2025-10-27"}),
         false,
         {},
         2 * 60 + 30,
         "Europe/Berlin"},
    };
    for (const auto& c : cases) {
        DateSet excluded;
        for (auto e : c.excluded) excluded.insert(D(e));
        // Must outlive the call below, which takes a pointer into it. Use only names that
        // Zone::find knows: an empty result is passed as null, just like a row without a zone.
        std::optional<Zone> zone = c.zone ? Zone::find(*c.zone) : std::nullopt;
        // A view into the row's own string, which stays alive as long as the table does.
        std::optional<std::string_view> rule;
        if (c.rule)
            rule = *c.rule;
        auto got = expand_rrule(D(c.start), rule, D(c.from), D(c.until), c.birthday, &excluded,
                                c.time, zone ? &*zone : nullptr);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The window lies about 31,300 weeks after the start, beyond the 30,000 periods at which a
// step-by-step walk stops. A plain weekly rule must still reach it.
TEST(ExpandRrule, WeeklySeriesBegunSixHundredYearsAgo) {
    const Date start = D("1425-03-05");
    auto got = expand_rrule(start, "FREQ=WEEKLY", D("2025-03-01"), D("2025-04-01"), false, nullptr,
                            std::nullopt, nullptr);
    // Built without the rule code: with an interval of one week, a date is in the series exactly
    // when its weekday matches the start's. A longer interval would need a check of phase too.
    std::vector<Date> expected;
    for (Date d = D("2025-03-01"); d < D("2025-04-01"); d += std::chrono::days{1})
        if (weekday_number(d) == weekday_number(start))
            expected.push_back(d);
    EXPECT_EQ(got, expected);
}

// A skipped local time has no instant. A repeated one resolves to the earlier: 02:30 in Berlin on
// 2025-10-26 is taken at UTC+2, giving 00:30Z and not 01:30Z.
TEST(ResolveLocalDatetime, GapsOverlapsAndLateYears) {
    // Hides the outer Case within this test.
    struct Case {
        const char* zone;
        const char* date;
        // Minutes after local midnight. The UTC date can differ from the local one: 30 in Tokyo on
        // 10 March is 15:30Z on the 9th.
        int minutes;
        std::optional<std::string> utc;  // %Y%m%dT%H%M%SZ
    };
    const Case cases[] = {
        {"Europe/Berlin", "2025-01-15", 9 * 60, "20250115T080000Z"},
        {"Europe/Berlin", "2025-07-15", 9 * 60, "20250715T070000Z"},
        {"Europe/Berlin", "2025-03-30", 2 * 60 + 30, std::nullopt},
        {"Europe/Berlin", "2025-10-26", 2 * 60 + 30, "20251026T003000Z"},
        {"America/New_York", "2025-03-09", 2 * 60 + 30, std::nullopt},
        {"America/New_York", "2025-11-02", 60 + 30, "20251102T053000Z"},
        {"America/New_York", "2040-01-15", 9 * 60, "20400115T140000Z"},
        {"Europe/Berlin", "2040-07-01", 12 * 60, "20400701T100000Z"},
        {"Europe/Berlin", "2099-03-29", 2 * 60 + 30, std::nullopt},
        {"Australia/Sydney", "2041-01-10", 9 * 60, "20410109T220000Z"},
        {"Asia/Tokyo", "2025-03-10", 30, "20250309T153000Z"},
        // Mexico has kept standard time all year since 2022.
        {"America/Mexico_City", "2025-07-01", 10 * 60, "20250701T160000Z"},
        {"America/Mexico_City", "2021-07-01", 10 * 60, "20210701T150000Z"},
        // Kazakhstan moved to UTC+5 in 2024.
        {"Asia/Almaty", "2025-01-15", 12 * 60, "20250115T070000Z"},
        {"Asia/Almaty", "2025-07-15", 12 * 60, "20250715T070000Z"},
        {"America/Ciudad_Juarez", "2025-07-01", 10 * 60, "20250701T160000Z"},
        {"Europe/Berlin", "2045-07-15", 12 * 60, "20450715T100000Z"},
        {"Europe/Berlin", "2045-01-15", 12 * 60, "20450115T110000Z"},
        {"Europe/Berlin", "2045-03-26", 2 * 60 + 30, std::nullopt},
        {"Europe/Berlin", "2045-10-29", 2 * 60 + 30, "20451029T003000Z"},
        {"America/New_York", "2045-03-12", 2 * 60 + 30, std::nullopt},
        {"America/New_York", "2045-11-05", 60 + 30, "20451105T053000Z"},
        {"Australia/Sydney", "2045-10-01", 2 * 60 + 30, std::nullopt},
        {"Australia/Sydney", "2045-04-02", 2 * 60 + 30, "20450401T153000Z"},
        {"UTC", "2025-03-30", 2 * 60 + 30, "20250330T023000Z"},
    };
    for (const auto& c : cases) {
        auto zone = Zone::find(c.zone);
        // Stops the whole test, not just this row, because the next line dereferences the zone.
        ASSERT_TRUE(zone) << c.zone;
        auto got = resolve_local_datetime(D(c.date), c.minutes, &*zone);
        // Stays empty for a skipped time. Comparing optionals makes a row fail both when an
        // instant appears where a gap is expected and the other way round.
        std::optional<std::string> text;
        if (got)
            text = format_compact_utc(*got);
        EXPECT_EQ(text, c.utc) << c.zone << " " << c.date;
    }
}

}  // namespace
}  // namespace kesa::calendar
