/*
 * Checks timestamp text by fixed character positions and writes the current time in a form that
 * the same check accepts for four-digit years. The check reads the date and time fields first,
 * then tests their ranges, then walks the variable tail of fraction and zone to the exact end of
 * the text. Nothing here keeps state between calls.
 */
#include "backup/library_values.hpp"

#include <fmt/format.h>
#include <chrono>

#include "util/json.hpp"

namespace kesa::backup {

namespace {

// Reads exactly n ASCII digits starting at at; signs and spaces fail. On failure out may be unset
// or half built, so callers use it only after true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The month must already be within 1 to 12, since it indexes the table. 1900 gives 28 days for
// February, 2000 gives 29.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_timestamp(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test comes before the first direct index, so positions 4 to 16 can be read below
    // without further checks.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day))
        return false;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ')
        return false;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return false;
    // The month range is tested before days_in_month is called. Second 60 is let through for leap
    // seconds, at any hour and minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    // Position 19 follows the seconds. A dot needs at least one digit after it, so "12:00:00.Z"
    // fails.
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start)
            return false;
    }
    if (i >= s.size())
        return false;
    if (s[i] == 'Z' || s[i] == 'z')
        return i + 1 == s.size();
    if (s[i] != '+' && s[i] != '-')
        return false;
    int off_h, off_m;
    // With the sign at i, the offset fills i to i + 5 and must end the text.
    if (!digits(s, i + 1, 2, off_h) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, off_m) || i + 6 != s.size())
        return false;
    return off_h <= 23 && off_m <= 59;
}

std::string rfc3339_now_utc() {
    using namespace std::chrono;
    auto now = time_point_cast<nanoseconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> tod{now - day};
    int64_t nanos = tod.subseconds().count();
    std::string fraction;
    // The shortest of the three widths that loses nothing: 120000000 ns gives ".120", 120500000 ns
    // gives ".120500" and 1 ns gives ".000000001".
    if (nanos != 0) {
        if (nanos % 1000000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1000);
        else
            fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       tod.hours().count(), tod.minutes().count(), tod.seconds().count(), fraction);
}

}  // namespace kesa::backup
