/*
 * Converts between the calendar's fixed-width date and time texts and std::chrono values. The
 * parsers check length and separators first, read the numbers through digits, and build dates
 * through make_date, which refuses days that do not exist. A text that fails a check gives an
 * empty optional. The formatters write the same layouts back with leading zeros, and the small
 * helpers below them read single parts out of a date.
 */
#include "calendar/civil.hpp"

#include <fmt/format.h>

namespace kesa::calendar {
namespace {

using namespace std::chrono;

// Signs and spaces fail here, since a character outside 0 to 9 ends the read. Callers ask for at
// most four digits, so value cannot overflow.
std::optional<int> digits(std::string_view text, size_t pos, size_t count) {
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<Date> make_date(int y, int m, int d) {
    // The parts are stored unchecked; ok() then refuses month 13 or 2023-02-29, which must happen
    // before the conversion to sys_days.
    year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok())
        return std::nullopt;
    return sys_days{ymd};
}

}  // namespace

std::optional<Date> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !m || !d)
        return std::nullopt;
    return make_date(*y, *m, *d);
}

std::optional<Date> parse_compact_date(std::string_view text) {
    if (text.size() != 8)
        return std::nullopt;
    auto y = digits(text, 0, 4), m = digits(text, 4, 2), d = digits(text, 6, 2);
    if (!y || !m || !d)
        return std::nullopt;
    return make_date(*y, *m, *d);
}

std::optional<Instant> parse_compact_datetime(std::string_view text) {
    if (text.size() != 15 || text[8] != 'T')
        return std::nullopt;
    auto date = parse_compact_date(text.substr(0, 8));
    auto h = digits(text, 9, 2), mi = digits(text, 11, 2), s = digits(text, 13, 2);
    if (!date || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    // The date becomes its midnight in seconds, so 20240301T013000 is that midnight plus 5400.
    return Instant{*date} + hours{*h} + minutes{*mi} + seconds{*s};
}

std::optional<int> parse_time(std::string_view text) {
    if (text.size() != 5 || text[2] != ':')
        return std::nullopt;
    auto h = digits(text, 0, 2), m = digits(text, 3, 2);
    if (!h || !m || *h > 23 || *m > 59)
        return std::nullopt;
    // 09:30 gives 570.
    return *h * 60 + *m;
}

std::string format_date(Date date) {
    year_month_day ymd{date};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string format_compact_date(Date date) {
    year_month_day ymd{date};
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string format_time(int minutes) {
    // There is no wrap at midnight: 1440 prints as 24:00, which parse_time refuses.
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::string format_compact_utc(Instant instant) {
    // floor rounds towards the past, so the remainder stays within 0 to 86399 even before 1970:
    // one second before the epoch prints as 19691231T235959Z.
    auto day = floor<days>(instant);
    auto secs = (instant - day).count();
    return fmt::format("{}T{:02}{:02}{:02}Z", format_compact_date(day), secs / 3600, secs / 60 % 60,
                       secs % 60);
}

int weekday_number(Date date) {
    // iso_encoding counts Monday as 1 and Sunday as 7.
    return static_cast<int>(weekday{date}.iso_encoding()) - 1;
}

bool is_leap_year(int y) {
    return year{y}.is_leap();
}

int days_in_month(int y, unsigned m) {
    return static_cast<int>(
        static_cast<unsigned>(year_month_day_last{year{y}, month_day_last{month{m}}}.day()));
}

Date first_of_month(int y, unsigned m) {
    return sys_days{year{y} / month{m} / day{1}};
}

int year_of(Date date) {
    return static_cast<int>(year_month_day{date}.year());
}
unsigned month_of(Date date) {
    return static_cast<unsigned>(year_month_day{date}.month());
}
unsigned day_of(Date date) {
    return static_cast<unsigned>(year_month_day{date}.day());
}

bool date_in_range(Date date) {
    // Both bounds are built once, on the first call, and both count as inside the range.
    static const Date lo = sys_days{year{kMinYear} / January / 1};
    static const Date hi = sys_days{year{kMaxYear} / December / 31};
    return date >= lo && date <= hi;
}

}  // namespace kesa::calendar
