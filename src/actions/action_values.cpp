/*
 * Turns the date member of a proposal's action into a date text, with a time or a birth year where
 * one applies. reference_date supplies the day to count from, taken from the capture time or else
 * from the local clock; the caller hands it to parse_action_date, which picks a reader by the form
 * it finds. Those readers report failure as rejection text, and the first failure ends the parse.
 * No state is kept between calls.
 */
#include "actions/action_values.hpp"

#include <algorithm>
#include <ctime>

#include "actions/action_json.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace kesa::actions {

using namespace detail;
using calendar::Date;

namespace {

using namespace std::chrono;

const std::string kInvalidDate = "Invalid date";
const std::string kInvalidCalendarDate = "Invalid calendar date";

// A date that exists; parts at full width, so that a huge month or day names none.
std::optional<Date> existing_date(int64_t y, uint64_t m, uint64_t d) {
    // The ranges are checked before the casts below narrow the values: with a 32-bit unsigned,
    // month 4294967297 would otherwise turn into 1.
    if (y < calendar::kMinYear || y > calendar::kMaxYear || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)},
                       day{static_cast<unsigned>(d)}};
    // Catches days that fit 1 to 31 but not their month, such as 31 April or 29 February 2023.
    if (!ymd.ok())
        return std::nullopt;
    return sys_days{ymd};
}

// "month" and "day": any integer that is not negative, also beyond the signed range.
std::optional<uint64_t> part_of(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v)
        return std::nullopt;
    auto u = get_u64(*v);
    return u ? std::optional<uint64_t>(*u) : std::nullopt;
}

std::optional<std::string> trimmed_text(const Json* value) {
    auto text = text_of(value);
    if (!text)
        return std::nullopt;
    std::string out(unicode::trim_white_space(*text));
    // A blank text counts as no text, so a blank time leaves the action without one instead of
    // being rejected later.
    if (out.empty())
        return std::nullopt;
    return out;
}

std::expected<ActionDate, std::string> date_text(std::string_view text) {
    std::string trimmed(unicode::trim_white_space(text));
    if (!calendar::parse_date(trimmed))
        return std::unexpected(kInvalidDate);
    // The text is kept as given, apart from trimming; the parsed date serves as a check and is
    // dropped.
    return ActionDate{trimmed, std::nullopt, std::nullopt};
}

Date add_days(Date date, int64_t days) {
    return date + std::chrono::days{days};
}

std::expected<Date, std::string> relative_date(const Json& object, const std::string& word,
                                               Date reference) {
    if (word == "today")
        return reference;
    if (word == "tomorrow")
        return add_days(reference, 1);
    if (word == "day_after_tomorrow")
        return add_days(reference, 2);
    // A missing or non-integer day count is taken as 0, the reference day itself, and a count
    // outside 0 to 3650 is pulled to the nearer end.
    if (word == "in_days")
        return add_days(reference,
                        std::clamp<int64_t>(int_member(object, "days").value_or(0), 0, 3650));
    if (word == "next_weekday") {
        auto weekday = int_member(object, "weekday");
        if (!weekday)
            return add_days(reference, 7);
        int64_t wanted = std::clamp<int64_t>(*weekday, 1, 7);
        // Shifted by one to match the 1 to 7 of the action's weekday.
        int64_t today = calendar::weekday_number(reference) + 1;
        // Adding 7 keeps the dividend from going negative. With today 3 and wanted 1 this is (1 -
        // 3 + 7) % 7 = 5 days ahead; with both 3 it is 0, which the next line turns into a full
        // week, so the result is never the reference day.
        int64_t ahead = (wanted - today + 7) % 7;
        return add_days(reference, ahead == 0 ? 7 : ahead);
    }
    return std::unexpected(std::string("Unsupported relative date"));
}

std::expected<ActionDate, std::string> calendar_parts(const Json& object, Date reference,
                                                      bool birthday) {
    // A part that is missing, negative or no integer is filled in from the reference date.
    uint64_t m = part_of(object, "month").value_or(calendar::month_of(reference));
    uint64_t d = part_of(object, "day").value_or(calendar::day_of(reference));
    auto y = int_member(object, "year");
    ActionDate out;
    if (y) {
        auto date = existing_date(*y, m, d);
        if (!date) {
            if (!(birthday && m == 2 && d == 29))
                return std::unexpected(kInvalidCalendarDate);
            // A birthday on 29 February with a year that has no such day, such as 1999, is stored
            // as 2000-02-29, while birthYear still carries 1999.
            date = existing_date(2000, 2, 29);
        }
        out.date = calendar::format_date(*date);
        if (birthday)
            out.birthYear = *y;
        return out;
    }
    if (birthday) {
        // Without a year a birthday is placed in 2000, a leap year, so that 29 February is
        // accepted. birthYear stays empty.
        auto date = existing_date(2000, m, d);
        if (!date)
            return std::unexpected(kInvalidCalendarDate);
        out.date = calendar::format_date(*date);
        return out;
    }
    if (m > 12 || d > 31)
        return std::unexpected(kInvalidCalendarDate);
    int year = calendar::year_of(reference);
    auto date = existing_date(year, m, d);
    // Without a year the next such day is meant, today included. From 2024-05-10, 3 March becomes
    // 2025-03-03. Just one further year is tried, so from 2024-03-01 the 29th of February is
    // rejected.
    if (!date || *date < reference)
        date = existing_date(year + 1, m, d);
    if (!date)
        return std::unexpected(kInvalidCalendarDate);
    out.date = calendar::format_date(*date);
    return out;
}

}  // namespace

std::expected<ActionDate, std::string> parse_action_date(const Json* value, Date reference,
                                                         bool birthday) {
    // A missing date, or one that is neither text nor object, means the reference day and is no
    // error.
    if (!value || !(value->is_string() || value->is_object()))
        return ActionDate{calendar::format_date(reference), std::nullopt, std::nullopt};
    if (value->is_string())
        return date_text(value->get<std::string>());

    const Json& object = *value;
    std::optional<std::string> time = trimmed_text(member(object, "time"));
    if (birthday)
        time.reset();
    // The forms are tried in a fixed order: iso, relative, relativeDays, then calendar parts. A
    // member of the wrong type counts as absent, and the next form gets its turn.
    if (auto iso = text_member(object, "iso")) {
        ActionDate out = TRY(date_text(*iso));
        out.time = std::move(time);
        return out;
    }
    ActionDate out;
    if (auto word = text_member(object, "relative")) {
        out.date = calendar::format_date(TRY(relative_date(object, *word, reference)));
    } else if (auto days = int_member(object, "relativeDays")) {
        // Unlike in_days, this count may be negative and lead into the past.
        out.date =
            calendar::format_date(add_days(reference, std::clamp<int64_t>(*days, -3650, 3650)));
    } else {
        out = TRY(calendar_parts(object, reference, birthday));
    }
    // Set last, because calendar_parts replaces the whole of out.
    out.time = std::move(time);
    return out;
}

std::optional<Date> capture_date(std::string_view s) {
    // Date, "T" (or "t" or a blank), time with an optional fraction, then "Z" or an offset.
    auto digits = [&](size_t pos, size_t count) {
        if (pos + count > s.size())
            return false;
        for (size_t i = pos; i < pos + count; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
        }
        return true;
    };
    // The length test comes first and makes the fixed positions below readable: 19 characters of
    // date and time and at least one for the zone.
    if (s.size() < 20 || !digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
        !digits(8, 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2) ||
        s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2))
        return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start)
            return std::nullopt;
    }
    std::string_view rest = s.substr(i);
    // The digit checks stand before the arithmetic, so the offset's hours and minutes are computed
    // from digits alone.
    bool zone_ok =
        rest == "Z" || rest == "z" ||
        (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(i + 1, 2) &&
         rest[3] == ':' && digits(i + 4, 2) && (rest[1] - '0') * 10 + (rest[2] - '0') < 24 &&
         (rest[4] - '0') * 10 + (rest[5] - '0') < 60);
    auto hour = (s[11] - '0') * 10 + (s[12] - '0');
    auto minute = (s[14] - '0') * 10 + (s[15] - '0');
    auto second = (s[17] - '0') * 10 + (s[18] - '0');
    // Second 60 is let through, as RFC 3339 allows it for leap seconds.
    if (!zone_ok || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // The offset is checked but not applied: 2024-03-05T23:30:00-05:00 gives 5 March, although it
    // is already the 6th in UTC.
    return calendar::parse_date(s.substr(0, 10));
}

Date reference_date(const std::optional<std::string>& captured_at) {
    if (captured_at) {
        if (auto date = capture_date(*captured_at))
            return *date;
    }
    // Reached without a capture time and also when its text cannot be read. localtime_r fills the
    // caller's own tm, so threads do not share a buffer.
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return sys_days{year_month_day{year{local.tm_year + 1900},
                                   month{static_cast<unsigned>(local.tm_mon + 1)},
                                   day{static_cast<unsigned>(local.tm_mday)}}};
}

}  // namespace kesa::actions
