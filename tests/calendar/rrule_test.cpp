/*
 * Checks how recurrence rule text is judged, read and rewritten. The strict path is
 * validate_rrule, which returns either nothing or one exact message, while read_recurrence_rule
 * accepts looser text and repairs or drops bad parts. Separate tests cover the picking of
 * positions within one period and the string edits that replace COUNT or UNTIL without parsing the
 * whole rule. Nothing is shared between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "calendar/recurrence_rule.hpp"
#include "calendar/rrule.hpp"
#include "calendar/rrule_edits.hpp"
#include "calendar_fixture.hpp"

namespace kesa::calendar {
namespace {

using test::D;

// One message comes back even when a rule has several faults, so the table also fixes the order of
// the checks. Length comes first, then the shape, names and duplicates of the components, then the
// values.
TEST(ValidateRrule, MessagesInTheirOrder) {
    struct Case {
        std::string rule;
        // nullopt means that the rule is accepted.
        std::optional<std::string> error;
    };
    // Exactly 240 characters: 19 for the two leading components, 214 spaces and 7 for WKST=MO. The
    // spaces count towards the length although they are trimmed from the name afterwards. The
    // 241-character case below must fail on length before its x-filled name is looked at.
    const std::string ok240 = "FREQ=DAILY;COUNT=1;" + std::string(240 - 19 - 7, ' ') + "WKST=MO";
    const Case cases[] = {
        {"FREQ=DAILY", std::nullopt},
        {"freq = weekly ; byday = mo , tu", std::nullopt},
        {"FREQ=MONTHLY;BYMONTHDAY=+5,-1", std::nullopt},
        {"FREQ=DAILY;INTERVAL=007", std::nullopt},
        {"FREQ=MONTHLY;BYDAY=-1FR", std::nullopt},
        {"FREQ=YEARLY;BYDAY=20MO", std::nullopt},
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", std::nullopt},
        {"FREQ=DAILY;UNTIL=20250101", std::nullopt},
        {"FREQ=DAILY;UNTIL=20250101T120000", std::nullopt},
        {"FREQ=DAILY;UNTIL=20250101t120000z", std::nullopt},
        {ok240, std::nullopt},
        {"", "Invalid recurrence length"},
        {"   ", "Invalid recurrence length"},
        {"FREQ=DAILY;COUNT=1;" + std::string(241 - 19 - 7, 'x') + "WKST=MO",
         "Invalid recurrence length"},
        {"FREQ=DAILY;", "Invalid recurrence component"},
        {"FREQ=DAILY;;COUNT=2", "Invalid recurrence component"},
        {"FREQ=DAILY; ;COUNT=2", "Invalid recurrence component"},
        {"FREQ=DAILY;COUNT=2=3", "Invalid recurrence component"},
        {"FREQ=", "Unsupported recurrence component: FREQ"},
        {"=DAILY", "Unsupported recurrence component: "},
        {"FREQ=DAILY;BYHOUR=9", "Unsupported recurrence component: BYHOUR"},
        {"FREQ=DAILY;freq=WEEKLY", "Duplicate recurrence component"},
        {"COUNT=3", "Missing FREQ"},
        {"FREQ=HOURLY", "Unsupported frequency"},
        {"FREQ=DAILY;INTERVAL=+2", "Invalid INTERVAL"},
        {"FREQ=DAILY;INTERVAL=0", "Invalid INTERVAL"},
        {"FREQ=DAILY;INTERVAL=367", "Invalid INTERVAL"},
        {"FREQ=DAILY;COUNT=100001", "Invalid COUNT"},
        {"FREQ=DAILY;COUNT=99999999999", "Invalid COUNT"},
        {"FREQ=DAILY;COUNT=5;UNTIL=20250101", "COUNT and UNTIL are mutually exclusive"},
        // The components are gathered first: COUNT is judged before BYMONTH wherever they stand.
        {"FREQ=DAILY;BYMONTH=13;COUNT=x", "Invalid COUNT"},
        {"FREQ=WEEKLY;BYMONTH=1, 2", "Invalid BYMONTH"},
        {"FREQ=WEEKLY;BYMONTH=1,", "Invalid BYMONTH"},
        {"FREQ=WEEKLY;BYMONTHDAY=1", "Weekly month days are unsupported"},
        {"FREQ=MONTHLY;BYMONTHDAY=32", "Invalid BYMONTHDAY"},
        {"FREQ=MONTHLY;BYMONTHDAY=0", "Invalid BYMONTHDAY"},
        {"FREQ=MONTHLY;BYSETPOS=-1", "BYSETPOS needs a selector"},
        {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=367", "Invalid BYSETPOS"},
        {"FREQ=WEEKLY;WKST=XX", "Invalid WKST"},
        {"FREQ=WEEKLY;BYDAY=MO,,TU", "Invalid BYDAY"},
        {"FREQ=MONTHLY;BYDAY=0MO", "Invalid BYDAY"},
        {"FREQ=WEEKLY;BYDAY=1MO", "Invalid weekday ordinal"},
        {"FREQ=DAILY;UNTIL=2025-01-01", "Invalid UNTIL"},
        {"FREQ=DAILY;UNTIL=20250230", "Invalid UNTIL"},
        {"FREQ=DAILY;UNTIL=20250101T120000+0100", "Invalid UNTIL"},
        {"FREQ=DAILY;UNTIL=20250101T246000Z", "Invalid UNTIL"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_rrule(c.rule), c.error) << c.rule;
}

// Weekdays count from Monday as 0 to Sunday as 6. The ordinal may be signed, stays empty when no
// number is given, and must not be 0; 53 is accepted and 54 is not. A number too large for an
// integer is refused like any other bad item, and a sign without digits is no ordinal.
TEST(ParseBydayItem, Forms) {
    struct Case {
        std::string text;
        std::optional<ByDayItem> item;
    };
    const Case cases[] = {
        {"MO", ByDayItem{0, std::nullopt}},
        {" su ", ByDayItem{6, std::nullopt}},
        {"1MO", ByDayItem{0, 1}},
        {"+2TU", ByDayItem{1, 2}},
        {"-1FR", ByDayItem{4, -1}},
        {"53SA", ByDayItem{5, 53}},
        {"0MO", std::nullopt},
        {"54SU", std::nullopt},
        {"+MO", std::nullopt},
        {"MO1", std::nullopt},
        {"1 MO", std::nullopt},
        {"M", std::nullopt},
        {"99999999999MO", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_byday_item(c.text), c.item) << c.text;
}

TEST(ReadRecurrenceRule, IsLenient) {
    // The unknown XX is skipped and the repeated MO collapses, so one Monday is left.
    // validate_rrule would refuse an unreadable BYDAY item.
    auto rule = read_recurrence_rule("FREQ=WEEKLY;BYDAY=MO,XX,MO");
    ASSERT_TRUE(rule);
    ASSERT_EQ(rule->by_day.size(), 1u);
    EXPECT_EQ(rule->by_day[0].weekday, 0);

    // The dashed date is accepted here, while validate_rrule answers "Invalid UNTIL" to the same
    // form.
    rule = read_recurrence_rule("FREQ=DAILY;UNTIL=2025-03-01");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->until_date, D("2025-03-01"));
    EXPECT_FALSE(rule->until_instant);

    // Numbers over the limit are lowered to it: 500 becomes 366 and 200000 becomes 100000. In
    // BYMONTH the x, the 0 and the second 3 fall away, and the unknown X component is ignored.
    rule = read_recurrence_rule("freq=daily;INTERVAL=+500;COUNT=+200000;BYMONTH= 3 ,x,0,3;X=1");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->interval, 366u);
    EXPECT_EQ(rule->count, 100000u);
    EXPECT_EQ(rule->by_month, std::vector<uint32_t>{3});

    // An interval of 0 is raised to 1. A time without a trailing Z names no instant, so only its
    // date is kept.
    rule = read_recurrence_rule("FREQ=DAILY;INTERVAL=0;UNTIL=20250301T101500");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->interval, 1u);
    EXPECT_EQ(rule->until_date, D("2025-03-01"));
    EXPECT_FALSE(rule->until_instant);

    // Leniency ends where no usable rule is left: a missing or unsupported FREQ, or an INTERVAL or
    // COUNT that does not read as an unsigned number, gives no rule at all.
    for (const char* none : {"FREQ=WEEKLY;INTERVAL=abc", "FREQ=HOURLY", "BYDAY=MO",
                             "FREQ=DAILY;COUNT=-1", "FREQ=DAILY;INTERVAL="})
        EXPECT_FALSE(read_recurrence_rule(none)) << none;
}

TEST(SelectPeriodDates, PositionsFromBothEnds) {
    // Five different Mondays, out of order and with March 10 twice, so the selection has to sort
    // and remove duplicates before it counts positions.
    std::vector<Date> month = {D("2025-03-31"), D("2025-03-03"), D("2025-03-17"),
                               D("2025-03-10"), D("2025-03-24"), D("2025-03-10")};
    // Position 1 is March 3 and -1 is March 31. The result is in date order, not in the order of
    // the positions.
    EXPECT_EQ(select_period_dates(month, {-1, 1}),
              (std::vector<Date>{D("2025-03-03"), D("2025-03-31")}));
    // Were the repeated March 10 counted, position 6 would exist and return March 31.
    EXPECT_TRUE(select_period_dates(month, {6}).empty());
    // With no positions the whole set comes back, still without the duplicate.
    EXPECT_EQ(select_period_dates(month, {}).size(), 5u);
}

TEST(RruleEdits, CountAndUntilRewrites) {
    EXPECT_EQ(rrule_count("FREQ=DAILY;count= 7"), 7u);
    // The first COUNT decides; a later readable one does not stand in for it.
    EXPECT_EQ(rrule_count("FREQ=DAILY;COUNT=x;COUNT=3"), std::nullopt);
    EXPECT_EQ(rrule_count("FREQ=DAILY"), std::nullopt);
    EXPECT_EQ(rrule_count("COUNT=+5"), 5u);
    // This is 2^64, one more than an unsigned 64-bit integer can hold, so it must read as no count
    // instead of wrapping to 0.
    EXPECT_EQ(rrule_count("COUNT=18446744073709551616"), std::nullopt);

    // The old COUNT is taken out and the new one goes to the end, with the spaces around the
    // components trimmed.
    EXPECT_EQ(rrule_with_count("FREQ=WEEKLY; BYDAY=MO ;COUNT=10", 4),
              "FREQ=WEEKLY;BYDAY=MO;COUNT=4");
    // A count of 0 is raised to 1, since a rule has to yield at least one occurrence.
    EXPECT_EQ(rrule_with_count("FREQ=WEEKLY;COUNT=10", 0), "FREQ=WEEKLY;COUNT=1");
    EXPECT_EQ(rrule_with_count("", 2), "COUNT=2");
    EXPECT_EQ(rrule_with_count("FREQ=DAILY;;count = 5", 2), "FREQ=DAILY;count = 5;COUNT=2");

    // UNTIL is inclusive, so it gets the day before the given date: March 1 gives February 29 in
    // the leap year 2024. COUNT has to go as well, because validate_rrule refuses the two
    // together.
    EXPECT_EQ(rrule_until_before("freq=monthly;COUNT=12;UNTIL=20300101", D("2024-03-01")),
              "freq=monthly;UNTIL=20240229");
    // Empty components vanish and the old UNTIL is found in lower case, yet the value Daily keeps
    // its spelling.
    EXPECT_EQ(rrule_until_before(" FREQ=Daily ;; until=20300101T000000Z;", D("2025-01-01")),
              "FREQ=Daily;UNTIL=20241231");
}

}  // namespace
}  // namespace kesa::calendar
