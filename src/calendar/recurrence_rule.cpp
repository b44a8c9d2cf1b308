/*
 * Reads the text of a recurrence rule into a RecurrenceRule and lists the dates that such a rule
 * picks within one month, week or year. Each period function gathers its candidates in whatever
 * order the rule lists them, then hands them to select_period_dates, which orders them and applies
 * BYSETPOS. INTERVAL, COUNT, UNTIL and WKST are only read here, so stepping from period to period
 * and stopping are left to the caller. No state is kept between calls.
 */
#include "calendar/recurrence_rule.hpp"

#include <algorithm>
#include <limits>

#include "calendar/text.hpp"

namespace kesa::calendar {
namespace {

using namespace std::chrono;

// Keeps the order of first appearance; the linear search suits the short lists of a rule.
template <class T>
void push_distinct(std::vector<T>& list, T value) {
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// Empty entries are passed on too: "MO,,TU" makes three calls, and an empty list makes one, so the
// callback has to reject what it can't read.
template <class F>
void for_each_entry(std::string_view list, F&& f) {
    size_t start = 0;
    while (true) {
        size_t pos = list.find(',', start);
        f(list.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos)
            return;
        start = pos + 1;
    }
}

// Ignores the ordinal: an item for the second Monday matches every Monday.
bool has_weekday(const std::vector<ByDayItem>& by_day, int weekday) {
    for (const auto& item : by_day)
        if (item.weekday == weekday)
            return true;
    return false;
}

bool in_range(int year) {
    return year >= kMinYear && year <= kMaxYear;
}

}  // namespace

// Returns nothing only when FREQ is missing or unsupported, or when INTERVAL or COUNT can't be
// read. Unknown parts and bad list entries are dropped, so a list whose entries are all bad acts
// as if the part were absent. When a list part is repeated, its entries add up.
std::optional<RecurrenceRule> read_recurrence_rule(std::string_view text) {
    RecurrenceRule rule;
    bool have_freq = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t pos = text.find(';', start);
        std::string_view piece = text.substr(
            start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        // Going one past the size ends the loop. A trailing ';' leaves start equal to the size,
        // which gives one more, empty piece that is skipped for want of '='.
        start = pos == std::string_view::npos ? text.size() + 1 : pos + 1;
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key = to_upper(trim_ws(piece.substr(0, eq)));
        std::string_view value = trim_ws(piece.substr(eq + 1));
        if (key == "FREQ") {
            rule.freq = to_upper(value);
            have_freq = true;
        } else if (key == "WKST") {
            if (auto wd = parse_weekday_code(to_upper(value)))
                rule.week_start = *wd;
        } else if (key == "INTERVAL") {
            auto n = parse_unsigned(value, true, std::numeric_limits<uint32_t>::max());
            if (!n)
                return std::nullopt;
            // INTERVAL=0 becomes 1, so a rule read here never has a step of zero; 1000 becomes
            // 366.
            rule.interval = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 1, 366));
        } else if (key == "COUNT") {
            auto n = parse_unsigned(value, true, std::numeric_limits<uint64_t>::max());
            if (!n)
                return std::nullopt;
            // Unlike the interval, a count of 0 stays 0.
            rule.count = std::min<uint64_t>(*n, 100000);
        } else if (key == "UNTIL") {
            std::string v = to_upper(value);
            // "20250131T225959Z" sets both the instant, from its first 15 characters, and the date
            // 2025-01-31, from its first 8. Without the Z only the date is set. An unreadable
            // UNTIL doesn't reject the rule.
            if (v.size() == 16 && v.back() == 'Z')
                if (auto instant = parse_compact_datetime(std::string_view(v).substr(0, 15)))
                    rule.until_instant = instant;
            std::optional<Date> date = parse_compact_date(std::string_view(v).substr(0, 8));
            if (!date)
                date = parse_date(v);
            rule.until_date = date;
        } else if (key == "BYDAY") {
            for_each_entry(value, [&](std::string_view e) {
                if (auto item = parse_byday_item(e))
                    push_distinct(rule.by_day, *item);
            });
        } else if (key == "BYMONTH") {
            for_each_entry(value, [&](std::string_view e) {
                auto n = parse_unsigned(trim_ws(e), true, std::numeric_limits<uint32_t>::max());
                if (n && *n >= 1 && *n <= 12)
                    push_distinct(rule.by_month, static_cast<uint32_t>(*n));
            });
        } else if (key == "BYMONTHDAY") {
            for_each_entry(value, [&](std::string_view e) {
                auto n = parse_signed(trim_ws(e), std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max());
                if (n && *n != 0 && *n >= -31 && *n <= 31)
                    push_distinct(rule.by_month_day, static_cast<int32_t>(*n));
            });
        } else if (key == "BYSETPOS") {
            for_each_entry(value, [&](std::string_view e) {
                auto n = parse_signed(trim_ws(e), std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max());
                if (n && *n != 0 && *n >= -366 && *n <= 366)
                    push_distinct(rule.by_set_pos, static_cast<int32_t>(*n));
            });
        }
    }
    if (!have_freq)
        return std::nullopt;
    if (rule.freq != "DAILY" && rule.freq != "WEEKLY" && rule.freq != "MONTHLY" &&
        rule.freq != "YEARLY")
        return std::nullopt;
    return rule;
}

// Sorting and removing duplicates must come first, because positions count distinct dates in
// calendar order: BYMONTHDAY=31,-1 names the same day twice in January.
std::vector<Date> select_period_dates(std::vector<Date> candidates,
                                      const std::vector<int32_t>& by_set_pos) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (by_set_pos.empty())
        return candidates;
    int64_t n = static_cast<int64_t>(candidates.size());
    std::vector<Date> selected;
    for (int32_t p : by_set_pos) {
        // With five candidates, -1 gives index 4 and -6 gives -1, which is dropped. Positions 1
        // and -5 meet at index 0, hence the distinct insert.
        int64_t index = p >= 1 ? p - 1 : n + p;
        if (index >= 0 && index < n)
            push_distinct(selected, candidates[static_cast<size_t>(index)]);
    }
    std::sort(selected.begin(), selected.end());
    return selected;
}

// Month days take precedence, and weekdays then only narrow them; weekdays alone generate dates;
// with neither, the start's day of the month is used. A month too short for that day yields
// nothing, so a start on the 31st skips April.
std::vector<Date> month_candidate_dates(int year, unsigned month, Date start_date,
                                        const RecurrenceRule& rule) {
    if (!in_range(year))
        return {};
    if (!rule.by_month.empty() &&
        std::find(rule.by_month.begin(), rule.by_month.end(), month) == rule.by_month.end())
        return {};
    int n = days_in_month(year, month);
    Date first = first_of_month(year, month);
    std::vector<Date> out;
    if (!rule.by_month_day.empty()) {
        for (int32_t v : rule.by_month_day) {
            // In a 30-day month -1 gives day 30, while -31 gives 0 and is skipped.
            int d = v > 0 ? v : n + 1 + v;
            if (d < 1 || d > n)
                continue;
            Date date = first + days{d - 1};
            if (!rule.by_day.empty() && !has_weekday(rule.by_day, weekday_number(date)))
                continue;
            out.push_back(date);
        }
    } else if (!rule.by_day.empty()) {
        int wd_first = weekday_number(first);
        int wd_last = weekday_number(first + days{n - 1});
        for (const auto& item : rule.by_day) {
            if (item.ordinal && *item.ordinal >= 1) {
                // Second Monday of a month that begins on a Wednesday: 1 + 5 + 7 = 13.
                int d = 1 + ((item.weekday - wd_first + 7) % 7) + 7 * (*item.ordinal - 1);
                if (d <= n)
                    out.push_back(first + days{d - 1});
            } else if (item.ordinal) {
                // Counted back from the month's end: for the last Friday of a 30-day month ending
                // on a Tuesday, 30 - 4 - 0 = 26.
                int d = n - ((wd_last - item.weekday + 7) % 7) - 7 * (-*item.ordinal - 1);
                if (d >= 1)
                    out.push_back(first + days{d - 1});
            } else {
                for (int d = 1 + (item.weekday - wd_first + 7) % 7; d <= n; d += 7)
                    out.push_back(first + days{d - 1});
            }
        }
    } else {
        int d = static_cast<int>(day_of(start_date));
        if (d <= n)
            out.push_back(first + days{d - 1});
    }
    return select_period_dates(std::move(out), rule.by_set_pos);
}

std::vector<Date> week_candidate_dates(Date week_first_day, Date start_date,
                                       const RecurrenceRule& rule) {
    std::vector<Date> out;
    int start_wd = weekday_number(start_date);
    for (int offset = 0; offset < 7; ++offset) {
        Date date = week_first_day + days{offset};
        int wd = weekday_number(date);
        bool wanted = rule.by_day.empty() ? wd == start_wd : has_weekday(rule.by_day, wd);
        if (!wanted)
            continue;
        // Tested per day, since a week can straddle two months and keep only part of its days.
        if (!rule.by_month.empty() && std::find(rule.by_month.begin(), rule.by_month.end(),
                                                month_of(date)) == rule.by_month.end())
            continue;
        out.push_back(date);
    }
    return select_period_dates(std::move(out), rule.by_set_pos);
}

std::vector<Date> year_candidate_dates(int year, Date start_date, const RecurrenceRule& rule,
                                       bool is_birthday) {
    if (!in_range(year))
        return {};
    std::vector<Date> out;
    auto by_months = [&](std::vector<uint32_t> months) {
        // The month rule carries no BYSETPOS, so positions are applied once, over the whole year's
        // dates: BYMONTH=1,3;BYDAY=MO;BYSETPOS=-1 picks just the last Monday of March. Weekday
        // ordinals on this path count within each month.
        RecurrenceRule month_rule;
        month_rule.freq = "MONTHLY";
        month_rule.by_day = rule.by_day;
        month_rule.by_month_day = rule.by_month_day;
        if (month_rule.by_day.empty() && month_rule.by_month_day.empty())
            month_rule.by_month_day = {static_cast<int32_t>(day_of(start_date))};
        for (uint32_t m : months) {
            auto dates = month_candidate_dates(year, m, start_date, month_rule);
            out.insert(out.end(), dates.begin(), dates.end());
        }
    };
    if (!rule.by_month.empty()) {
        auto months = rule.by_month;
        std::sort(months.begin(), months.end());
        by_months(std::move(months));
    } else if (!rule.by_month_day.empty()) {
        by_months({month_of(start_date)});
    } else if (!rule.by_day.empty()) {
        Date jan1 = first_of_month(year, 1);
        Date dec31 = first_of_month(year, 12) + days{30};
        int wd_jan1 = weekday_number(jan1);
        for (const auto& item : rule.by_day) {
            Date first = jan1 + days{(item.weekday - wd_jan1 + 7) % 7};
            // Here ordinals count within the year. In 2025 the first Monday is 6 January and 359
            // days remain to 31 December, so total is 51 + 1 = 52, and -1 selects index 51, 29
            // December.
            int total = static_cast<int>((dec31 - first).count() / 7) + 1;
            if (item.ordinal) {
                int k = *item.ordinal;
                int index = k >= 1 ? k - 1 : total + k;
                if (index >= 0 && index < total)
                    out.push_back(first + days{7 * index});
            } else {
                for (int i = 0; i < total; ++i) out.push_back(first + days{7 * i});
            }
        }
    } else if (is_birthday) {
        // Reached only when the rule has no BYMONTH, BYMONTHDAY or BYDAY; BYSETPOS is not applied
        // to the single date.
        if (auto date = birthday_date_in_year(year, start_date))
            return {*date};
        return {};
    } else {
        // A start on 29 February gives no date in a common year here, unlike the birthday branch.
        by_months({month_of(start_date)});
    }
    return select_period_dates(std::move(out), rule.by_set_pos);
}

// Tests a single date against all the filters present, without generating a period; BYSETPOS plays
// no part.
bool day_matches_rule(Date date, const RecurrenceRule& rule) {
    if (!rule.by_month.empty() && std::find(rule.by_month.begin(), rule.by_month.end(),
                                            month_of(date)) == rule.by_month.end())
        return false;
    if (!rule.by_month_day.empty()) {
        int d = static_cast<int>(day_of(date));
        int n = days_in_month(year_of(date), month_of(date));
        bool hit = false;
        // Negative values count from the month's end: 28 February in a common year is 28 - 29 =
        // -1.
        for (int32_t v : rule.by_month_day) hit |= (v > 0 && v == d) || (v < 0 && v == d - (n + 1));
        if (!hit)
            return false;
    }
    return rule.by_day.empty() || has_weekday(rule.by_day, weekday_number(date));
}

std::optional<Date> birthday_date_in_year(int year, Date start_date) {
    if (!in_range(year))
        return std::nullopt;
    // Only 29 February can be missing from a year, so moving it to the 28th leaves a valid date
    // for any valid start.
    unsigned m = month_of(start_date), d = day_of(start_date);
    if (m == 2 && d == 29 && !is_leap_year(year))
        d = 28;
    return sys_days{std::chrono::year{year} / std::chrono::month{m} / std::chrono::day{d}};
}

}  // namespace kesa::calendar
