#include "calendar/ics_zones.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "calendar/ics_export.hpp"

namespace kesa::calendar {
namespace {

using namespace std::chrono;

// Readers commonly start zone definitions here; nothing earlier is written.
constexpr int kEarliestYear = 1601;
// Years well past the database's explicit transitions, where only each zone's rule speaks: a
// full cycle of weekdays and leap years.
constexpr int kProbeYear = 2100;
constexpr int kProbeYears = 28;

constexpr const char* kWeekdayCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// A transition as the zone's clocks read just before it.
struct Change {
    ZoneTransition t;
    Date date;
    int64_t time_of_day = 0;
};

Change change_of(const ZoneTransition& t) {
    local_seconds local{t.at.time_since_epoch() + seconds{t.offset_before}};
    auto day = floor<days>(local);
    return {t, Date{day.time_since_epoch()}, (local - day).count()};
}

bool same_state(const ZoneTransition& a, const ZoneTransition& b) {
    return a.offset_before == b.offset_before && a.offset_after == b.offset_after &&
           a.dst_after == b.dst_after && a.abbreviation_after == b.abbreviation_after;
}

enum class DayKind { Fixed, Last, Nth, OnOrAfter };

// One transition of a zone's yearly rule.
struct RulePart {
    unsigned month = 1;
    DayKind kind = DayKind::Fixed;
    unsigned day = 1;  // Fixed: the day; OnOrAfter: the first day it may fall on
    int nth = 1;
    int weekday = 0;
    int64_t time_of_day = 0;
    ZoneTransition state;  // offsets, flag and abbreviation; `at` unused
};

std::optional<Date> part_date(const RulePart& p, int year) {
    const int dim = days_in_month(year, p.month);
    const Date first = first_of_month(year, p.month);
    auto forward_to_weekday = [&](Date d) {
        return d + days{(p.weekday - weekday_number(d) + 7) % 7};
    };
    Date date;
    switch (p.kind) {
        case DayKind::Fixed:
            if (static_cast<int>(p.day) > dim)
                return std::nullopt;
            date = first + days{p.day - 1};
            break;
        case DayKind::Last: {
            Date last = first + days{dim - 1};
            date = last - days{(weekday_number(last) - p.weekday + 7) % 7};
            break;
        }
        case DayKind::Nth:
            date = forward_to_weekday(first) + days{7 * (p.nth - 1)};
            break;
        case DayKind::OnOrAfter:
            if (static_cast<int>(p.day) > dim)
                return std::nullopt;
            date = forward_to_weekday(first + days{p.day - 1});
            break;
    }
    // A change at 24:00 or later can land on a day of the next month; only a weekday on or after
    // a day near a month's end does so in some years and not in others.
    const bool next_month_allowed = p.kind == DayKind::OnOrAfter && p.month < 12;
    if (year_of(date) != year ||
        (month_of(date) != p.month && !(next_month_allowed && month_of(date) == p.month + 1)))
        return std::nullopt;
    return date;
}

// One yearly rule of a part, for the dates it gives in one month.
struct RuleSegment {
    unsigned month = 1;
    std::string rule;
};

// A part whose days run past its month's end takes two rules, one for each month, as a rule
// names its days within a month.
std::vector<RuleSegment> part_rules(const RulePart& p) {
    std::string rule = fmt::format("RRULE:FREQ=YEARLY;BYMONTH={}", p.month);
    switch (p.kind) {
        case DayKind::Fixed:
            return {{p.month, rule + fmt::format(";BYMONTHDAY={}", p.day)}};
        case DayKind::Last:
            return {{p.month, rule + ";BYDAY=-1" + kWeekdayCodes[p.weekday]}};
        case DayKind::Nth:
            return {{p.month, rule + fmt::format(";BYDAY={}{}", p.nth, kWeekdayCodes[p.weekday])}};
        case DayKind::OnOrAfter: {
            // Only a part outside February runs into the next month, so any year gives the
            // length that matters.
            const unsigned dim = static_cast<unsigned>(days_in_month(2001, p.month));
            auto days_rule = [&](unsigned month, unsigned from, unsigned to) {
                std::string r = fmt::format("RRULE:FREQ=YEARLY;BYMONTH={};BYMONTHDAY=", month);
                for (unsigned d = from; d <= to; ++d)
                    r += fmt::format("{}{}", d, d < to ? "," : "");
                return RuleSegment{month, r + ";BYDAY=" + kWeekdayCodes[p.weekday]};
            };
            const unsigned last = p.day + 6;
            if (last <= dim)
                return {days_rule(p.month, p.day, last)};
            return {days_rule(p.month, p.day, dim), days_rule(p.month + 1, 1, last - dim)};
        }
    }
    return {{p.month, rule}};
}

// The transitions of each year, by the local year in which they happen.
using ChangesByYear = std::map<int, std::vector<Change>>;

std::optional<std::vector<RulePart>> derive_rule(const ChangesByYear& by_year) {
    std::vector<const std::vector<Change>*> years;
    for (int y = kProbeYear; y < kProbeYear + kProbeYears; ++y) {
        auto it = by_year.find(y);
        years.push_back(it == by_year.end() ? nullptr : &it->second);
    }
    if (std::all_of(years.begin(), years.end(), [](auto* v) { return v == nullptr; }))
        return std::vector<RulePart>{};
    const size_t n = years.front() ? years.front()->size() : 0;
    if (n == 0 || std::any_of(years.begin(), years.end(),
                              [&](auto* v) { return v == nullptr || v->size() != n; }))
        return std::nullopt;
    std::vector<RulePart> parts;
    for (size_t i = 0; i < n; ++i) {
        const Change& c0 = (*years.front())[i];
        RulePart p;
        p.month = month_of(c0.date);
        p.weekday = weekday_number(c0.date);
        p.time_of_day = c0.time_of_day;
        p.state = c0.t;
        // A change at 24:00 or later falls on the next day, which lies in the next month in some
        // years: its days are counted from the first of the earlier month.
        for (int k = 0; k < kProbeYears; ++k)
            p.month = std::min(p.month, month_of((*years[k])[i].date));
        bool same_day = true, same_weekday = true, all_last = true, same_nth = true;
        bool one_month = true;
        unsigned low = 62, high = 1;
        for (int k = 0; k < kProbeYears; ++k) {
            const Change& c = (*years[k])[i];
            const int year = year_of(c.date);
            if (c.time_of_day != p.time_of_day || !same_state(c.t, c0.t))
                return std::nullopt;
            const bool in_month = month_of(c.date) == p.month;
            // Only into the next month of the same year, and not out of February, whose
            // length changes.
            if (!in_month && (p.month == 2 || month_of(c.date) != p.month + 1))
                return std::nullopt;
            one_month = one_month && in_month;
            unsigned d =
                static_cast<unsigned>((c.date - first_of_month(year, p.month)).count()) + 1;
            same_day = same_day && d == day_of(c0.date);
            same_weekday = same_weekday && weekday_number(c.date) == p.weekday;
            all_last = all_last && static_cast<int>(d) + 7 > days_in_month(year, p.month);
            same_nth = same_nth && (d - 1) / 7 == (day_of(c0.date) - 1) / 7;
            low = std::min(low, d);
            high = std::max(high, d);
        }
        if (!one_month) {
            // Only a weekday on or after a fixed day can move into the next month.
            if (!same_weekday || high > low + 6)
                return std::nullopt;
            p.kind = DayKind::OnOrAfter;
            p.day = low;
        } else if (same_day) {
            p.kind = DayKind::Fixed;
            p.day = day_of(c0.date);
        } else if (!same_weekday) {
            return std::nullopt;
        } else if (all_last) {
            p.kind = DayKind::Last;
        } else if (same_nth) {
            p.kind = DayKind::Nth;
            p.nth = static_cast<int>((day_of(c0.date) - 1) / 7) + 1;
        } else if (high <= low + 6) {
            p.kind = DayKind::OnOrAfter;
            p.day = low;
        } else {
            return std::nullopt;
        }
        parts.push_back(std::move(p));
    }
    return parts;
}

// Whether a year's transitions are exactly those the rule gives.
bool year_follows_rule(const std::vector<RulePart>& rule, const std::vector<Change>* changes,
                       int year) {
    const size_t have = changes ? changes->size() : 0;
    if (have != rule.size())
        return false;
    for (size_t i = 0; i < rule.size(); ++i) {
        const RulePart& p = rule[i];
        const Change& c = (*changes)[i];
        auto date = part_date(p, year);
        if (!date || *date != c.date || c.time_of_day != p.time_of_day || !same_state(c.t, p.state))
            return false;
    }
    return true;
}

std::string compact_local(Date date, int64_t time_of_day) {
    year_month_day ymd{date};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time_of_day / 3600, time_of_day / 60 % 60, time_of_day % 60);
}

void observance(std::vector<std::string>& out, const ZoneTransition& state,
                const std::string& dtstart, const std::vector<std::string>& extra) {
    const char* kind = state.dst_after ? "DAYLIGHT" : "STANDARD";
    out.push_back(std::string("BEGIN:") + kind);
    out.push_back("DTSTART:" + dtstart);
    for (const auto& l : extra) out.push_back(l);
    out.push_back("TZOFFSETFROM:" + ics_utc_offset(state.offset_before));
    out.push_back("TZOFFSETTO:" + ics_utc_offset(state.offset_after));
    if (!state.abbreviation_after.empty())
        out.push_back("TZNAME:" + ics_escape_text(state.abbreviation_after));
    out.push_back(std::string("END:") + kind);
}

}  // namespace

std::string ics_utc_offset(int seconds) {
    const char sign = seconds < 0 ? '-' : '+';
    const int a = seconds < 0 ? -seconds : seconds;
    if (a % 60)
        return fmt::format("{}{:02}{:02}{:02}", sign, a / 3600, a / 60 % 60, a % 60);
    return fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

std::vector<std::string> vtimezone_lines(const Zone& zone, const ZoneReach& reach) {
    const int start_year = std::clamp(reach.first_year - 1, kEarliestYear, kMaxYear - 2);
    // Without a last year the events reach on for as long as the zone's rule holds.
    const int end_year =
        reach.last_year ? std::clamp(*reach.last_year + 1, start_year, kMaxYear - 1) : kMaxYear;
    const Date start_day = first_of_month(start_year, 1);
    const Instant start = zone.resolve(start_day, 0).value_or(Instant{start_day});
    const int scan_until_year = std::max(kProbeYear + kProbeYears, start_year + 1);
    ChangesByYear by_year;
    auto scan = [&](Instant from, Instant until) {
        for (const auto& t : zone.transitions(from, until)) {
            Change c = change_of(t);
            by_year[year_of(c.date)].push_back(std::move(c));
        }
    };
    // The rule is derived from the probe years, so those are scanned even when the events start
    // after them; only transitions from the start year on are written.
    if (start_year > kProbeYear) {
        const Date probe_day = first_of_month(kProbeYear, 1);
        const Instant probe_end{first_of_month(kProbeYear + kProbeYears, 1)};
        scan(zone.resolve(probe_day, 0).value_or(Instant{probe_day}), std::min(start, probe_end));
    }
    scan(start, Instant{first_of_month(scan_until_year, 1)});

    // The zone's rule, and the first year from which every year follows it.
    std::optional<std::vector<RulePart>> rule = derive_rule(by_year);
    int rule_from = kMaxYear;
    if (rule) {
        int y = kProbeYear - 1;
        for (; y >= start_year; --y) {
            auto it = by_year.find(y);
            if (!year_follows_rule(*rule, it == by_year.end() ? nullptr : &it->second, y))
                break;
        }
        rule_from = std::max(y + 1, start_year);
    }
    const bool rule_used = rule && !rule->empty() && rule_from <= end_year;
    // Transitions written one by one: all before the rule, up to the last year the events reach.
    const int listed_until = std::min({end_year + 1, scan_until_year, rule_from});

    std::vector<std::string> out;
    out.push_back("BEGIN:VTIMEZONE");
    out.push_back("TZID:" + zone.name());

    ZoneTransition initial;
    initial.offset_before = initial.offset_after = zone.offset_at(start);
    initial.dst_after = zone.is_dst_at(start);
    initial.abbreviation_after = zone.abbreviation_at(start);
    observance(out, initial, compact_local(start_day, 0), {});

    // Transitions of one kind share an observance: the first onset, then RDATEs.
    using Key = std::tuple<bool, int, int, std::string>;
    std::map<Key, std::vector<std::string>> groups;
    std::vector<std::pair<Key, ZoneTransition>> order;
    for (const auto& [year, changes] : by_year) {
        if (year < start_year)
            continue;
        if (year >= listed_until)
            break;
        for (const Change& c : changes) {
            Key key{c.t.dst_after, c.t.offset_before, c.t.offset_after, c.t.abbreviation_after};
            auto [it, fresh] = groups.try_emplace(key);
            if (fresh)
                order.emplace_back(key, c.t);
            it->second.push_back(compact_local(c.date, c.time_of_day));
        }
    }
    for (const auto& [key, state] : order) {
        const auto& onsets = groups[key];
        std::vector<std::string> rdates;
        for (size_t i = 1; i < onsets.size(); ++i) rdates.push_back("RDATE:" + onsets[i]);
        observance(out, state, onsets.front(), rdates);
    }

    if (rule_used) {
        const int first = std::max(rule_from, start_year);
        for (const RulePart& p : *rule) {
            for (const RuleSegment& seg : part_rules(p)) {
                // Each rule begins on the first of its dates from that year on; a weekday comes
                // back to any day within a cycle of weekdays and leap years.
                std::optional<Date> date;
                for (int y = first; y < first + kProbeYears && !date; ++y) {
                    date = part_date(p, y);
                    if (date && month_of(*date) != seg.month)
                        date.reset();
                }
                if (!date)
                    continue;
                observance(out, p.state, compact_local(*date, p.time_of_day), {seg.rule});
            }
        }
    }
    out.push_back("END:VTIMEZONE");
    return out;
}

}  // namespace kesa::calendar
