// Civil dates and times of day as the calendar stores them, and saturating 64-bit arithmetic.
//
// Dates are std::chrono::sys_days; times of day are minutes after midnight. The text forms are
// strict: "%Y-%m-%d" is four digits, two, two forming a real calendar date; "%H:%M" is two and
// two digits, 00:00 to 23:59. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kesa::calendar {

using Date = std::chrono::sys_days;
using Instant = std::chrono::sys_seconds;

// "YYYY-MM-DD" as a real calendar date, nothing else.
std::optional<Date> parse_date(std::string_view text);
// "YYYYMMDD" as a real calendar date.
std::optional<Date> parse_compact_date(std::string_view text);
// "YYYYMMDDTHHMMSS" (exactly 15 characters, an upper-case T) as a UTC date and time.
std::optional<Instant> parse_compact_datetime(std::string_view text);
// "HH:MM" as minutes after midnight.
std::optional<int> parse_time(std::string_view text);

std::string format_date(Date date);          // %Y-%m-%d
std::string format_compact_date(Date date);  // %Y%m%d
std::string format_time(int minutes);        // %H:%M
// %Y%m%dT%H%M%SZ of an instant (UTC).
std::string format_compact_utc(Instant instant);

// Monday 0 to Sunday 6.
int weekday_number(Date date);
int days_in_month(int year, unsigned month);
bool is_leap_year(int year);
// The first day of a month, or none outside the supported range.
Date first_of_month(int year, unsigned month);
int year_of(Date date);
unsigned month_of(Date date);
unsigned day_of(Date date);

// Dates the calendar works with stay within these years, so that date arithmetic never leaves
// the range of std::chrono::year.
inline constexpr int kMinYear = -30000;
inline constexpr int kMaxYear = 30000;
bool date_in_range(Date date);

inline int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
inline int64_t sat_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                    : std::numeric_limits<int64_t>::max();
    return r;
}

}  // namespace kesa::calendar
