/*
 * Checks how the JSON date of an action and the timestamp of a capture become calendar dates. The
 * date cases run as one table: each JSON text is parsed, resolved against a reference date and
 * compared as either a full result or a rejection text. The reference is passed in, so relative
 * words give fixed answers that do not depend on the day the tests run. The second test covers
 * where such a reference comes from.
 */
#include <gtest/gtest.h>

#include "actions/action_values.hpp"

namespace kesa::actions {
namespace {

// Dereferences the parse result unchecked, so it may only be given literals that are real dates.
calendar::Date D(std::string_view text) {
    return *calendar::parse_date(text);
}

TEST(ActionValues, DateForms) {
    struct Case {
        const char* value;  // JSON text; "" for no member
        const char* reference;
        bool birthday;
        std::string date;  // or the rejection text
        std::optional<std::string> time = std::nullopt;
        std::optional<int64_t> birth_year = std::nullopt;
    };
    // Weekdays and day offsets out of range are clamped: weekday 9 counts as 7 (Sunday), -4 as 1
    // (Monday), and 5000 days as 3650, which from 2024-01-01 is 2033-12-29. Without a year, a day
    // already past moves to the next year, so 29 February asked on 2024-03-01 lands in 2025 and is
    // invalid. A birthday with no year is placed in 2000; 29 February of a birth year that is no
    // leap year also moves to 2000, and birthYear keeps the year.
    const Case cases[] = {
        {"", "2024-03-05", false, "2024-03-05"},
        {"null", "2024-03-05", false, "2024-03-05"},
        {"17", "2024-03-05", false, "2024-03-05"},
        {"[\"2024-01-01\"]", "2024-03-05", false, "2024-03-05"},
        {"\"  2024-03-05\\t\"", "2020-01-01", false, "2024-03-05"},
        {"\"2024-02-30\"", "2020-01-01", false, "Invalid date"},
        {R"({"relative":"tomorrow"})", "2024-12-31", false, "2025-01-01"},
        {R"({"relative":"Tomorrow"})", "2024-12-31", false, "Unsupported relative date"},
        {R"({"relative":"day_after_tomorrow"})", "2024-02-28", false, "2024-03-01"},
        // 2024-03-04 is a Monday.
        {R"({"relative":"next_weekday","weekday":1})", "2024-03-04", false, "2024-03-11"},
        {R"({"relative":"next_weekday","weekday":9})", "2024-03-04", false, "2024-03-10"},
        {R"({"relative":"next_weekday","weekday":-4})", "2024-03-06", false, "2024-03-11"},
        {R"({"relative":"next_weekday"})", "2024-03-04", false, "2024-03-11"},
        {R"({"relative":"in_days","days":5000})", "2024-01-01", false, "2033-12-29"},
        {R"({"relative":"in_days","days":-3})", "2024-01-01", false, "2024-01-01"},
        {R"({"relative":"in_days"})", "2024-01-01", false, "2024-01-01"},
        {R"({"relativeDays":-4000})", "2024-01-01", false, "2014-01-03"},
        {R"({"relativeDays":2.0})", "2024-01-01", false, "2024-01-01"},
        {R"({"iso":5,"relative":"today"})", "2024-01-01", false, "2024-01-01"},
        {R"({"iso":"2024-07-01","time":"09:30"})", "2024-01-01", false, "2024-07-01", "09:30"},
        {R"({"iso":"2024-07-01","time":"09:30"})", "2024-01-01", true, "2024-07-01"},
        {R"({"iso":"2024-07-01","time":"   "})", "2024-01-01", false, "2024-07-01"},
        {R"({"relative":"today","time":" 7:05 "})", "2024-01-01", false, "2024-01-01", "7:05"},
        {R"({"month":1,"day":15})", "2024-01-20", false, "2025-01-15"},
        {R"({"month":1,"day":15})", "2024-01-15", false, "2024-01-15"},
        {R"({"day":10})", "2024-05-20", false, "2025-05-10"},
        {R"({"month":2,"day":29})", "2023-03-01", false, "2024-02-29"},
        {R"({"month":2,"day":29})", "2024-03-01", false, "Invalid calendar date"},
        {R"({"month":5,"day":3})", "2024-01-01", true, "2000-05-03"},
        {R"({"month":5,"day":3,"year":1990})", "2024-01-01", true, "1990-05-03", {}, 1990},
        {R"({"month":2,"day":29,"year":1990})", "2024-01-01", true, "2000-02-29", {}, 1990},
        {R"({"month":2,"day":29,"year":99999999999})",
         "2024-01-01",
         true,
         "2000-02-29",
         {},
         99999999999},
        {R"({"month":2,"day":30,"year":1990})", "2024-01-01", true, "Invalid calendar date"},
        {R"({"month":4,"day":31})", "2024-01-01", true, "Invalid calendar date"},
        {R"({"month":5,"day":3,"year":2030})", "2024-01-01", false, "2030-05-03"},
        {R"({"month":13,"day":1})", "2024-01-01", false, "Invalid calendar date"},
        {R"({"month":0})", "2024-01-01", false, "Invalid calendar date"},
        {R"({"month":18446744073709551615,"day":1})", "2024-01-01", false, "Invalid calendar date"},
        {R"({"month":-1,"day":1})", "2024-03-05", false, "2025-03-01"},
        {R"({})", "2024-03-05", false, "2024-03-05"},
        {R"({"year":99999999999,"month":1,"day":1})", "2024-03-05", false, "Invalid calendar date"},
    };
    for (const Case& c : cases) {
        std::optional<Json> value;
        // An empty text leaves value unset and passes a null pointer, the missing member; the text
        // null is a parsed JSON value and a case of its own.
        if (*c.value)
            value = *parse_json(c.value);
        auto got = parse_action_date(value ? &*value : nullptr, D(c.reference), c.birthday);
        SCOPED_TRACE(std::string(c.value) + " from " + c.reference);
        if (!got) {
            // c.date holds the expected rejection text here; there is no result to read, so the
            // loop moves on.
            EXPECT_EQ(got.error(), c.date);
            continue;
        }
        EXPECT_EQ(got->date, c.date);
        EXPECT_EQ(got->time, c.time);
        EXPECT_EQ(got->birthYear, c.birth_year);
    }
}

TEST(ActionValues, ReferenceDates) {
    // The date is taken as written, not converted to UTC: 23:30 at -05:00 is already 6 March in
    // UTC, yet the answer stays 5 March.
    EXPECT_EQ(capture_date("2024-03-05T23:30:00-05:00"), D("2024-03-05"));
    EXPECT_EQ(capture_date("2024-03-05T00:10:00.123+09:00"), D("2024-03-05"));
    EXPECT_EQ(capture_date("2024-03-05t00:10:00Z"), D("2024-03-05"));
    for (const char* bad : {"2024-03-05", "2024-03-05T25:00:00+00:00", "2024-03-05T10:00:00",
                            "2024-02-30T10:00:00+00:00", "2024-03-05T10:00:00.+00:00", ""})
        EXPECT_FALSE(capture_date(bad)) << bad;
    EXPECT_EQ(reference_date(std::string("2031-07-09T08:00:00+02:00")), D("2031-07-09"));
    auto today = reference_date(std::nullopt);
    // Unreadable text must fall back to the same date as no text at all.
    EXPECT_EQ(reference_date(std::string("garbage")), today);
}

}  // namespace
}  // namespace kesa::actions
