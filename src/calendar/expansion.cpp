/*
 * Turns a start date and a recurrence rule into the occurrence dates inside a half-open window.
 * expand_rule checks the range, settles the zone, answers an event without a rule itself and
 * otherwise picks one walker by frequency. The walker steps through periods and hands dates in
 * ascending order to a shared Expander, which applies UNTIL, COUNT, exclusions and the window and
 * says when to stop. Without a COUNT, walkers may jump close to the window; walks_from_start and
 * walk_reach_end restate those jump and cap rules, so they must change together with the walkers.
 */
#include "calendar/expansion.hpp"

#include <algorithm>

#include "calendar/recurrence_rule.hpp"
#include "calendar/text.hpp"

namespace kesa::calendar {
namespace {

using namespace std::chrono;

// Holds the state of one expansion: the limits, the running count and the dates kept. The rule,
// the exclusions and the zone are borrowed and must outlive it, and a start time requires a
// non-null zone.
class Expander {
  public:
    Expander(const RecurrenceRule& rule, Date start, Date from, Date until, const DateSet* excluded,
             std::optional<int> start_time, const Zone* zone)
        : rule_(rule),
          start_(start),
          from_(from),
          until_(until),
          excluded_(excluded),
          start_time_(start_time),
          zone_(zone) {}

    // Stop ends the whole walk, not just the current period; Go is returned for skipped dates as
    // well as kept ones.
    enum class Step { Go, Stop };

    // Candidate handling of weekly, monthly and yearly periods (the DAILY walk skips a to c).
    Step candidate(Date date) {
        // A first period can contain dates before the series start; they are passed over without
        // being counted.
        if (date < start_)
            return Step::Go;
        std::optional<Instant> instant;
        if (start_time_)
            instant = zone_->resolve(date, int64_t{*start_time_} * 60);
        if (past_until(date, instant))
            return Step::Stop;
        if (date >= until_)
            return Step::Stop;
        return accept(date, instant);
    }

    // Counts a date and keeps it if it lies in the window. The caller must have checked UNTIL and
    // the window's end, as neither is tested here.
    Step accept(Date date, const std::optional<Instant>& instant) {
        // A timed occurrence whose local time does not resolve is dropped and does not use up
        // COUNT.
        if (start_time_ && !instant)
            return Step::Go;
        if (date >= from_ && !is_excluded(date))
            result_.push_back(date);
        // Dates before the window and excluded dates count too, which is why a rule with COUNT
        // cannot jump ahead.
        ++counter_;
        // The test follows the increment, so a COUNT of 0 still lets one date through, just as 1
        // does.
        if (rule_.count && counter_ >= *rule_.count)
            return Step::Stop;
        return Step::Go;
    }

    // UNTIL is inclusive. An UNTIL instant is compared exactly when the occurrence has an instant;
    // all-day dates and unresolved local times are compared with its UTC date instead.
    bool past_until(Date date, const std::optional<Instant>& instant) const {
        if (rule_.until_instant) {
            if (start_time_ && instant)
                return *instant > *rule_.until_instant;
            return date > floor<days>(*rule_.until_instant);
        }
        if (rule_.until_date)
            return date > *rule_.until_date;
        return false;
    }

    // An empty result means either an all-day event or a local time that does not resolve; accept
    // tells them apart by start_time_.
    std::optional<Instant> resolve(Date date) const {
        if (!start_time_)
            return std::nullopt;
        return zone_->resolve(date, int64_t{*start_time_} * 60);
    }

    bool is_excluded(Date date) const { return excluded_ && excluded_->contains(date); }

    std::vector<Date> take() { return std::move(result_); }

  private:
    const RecurrenceRule& rule_;
    Date start_, from_, until_;
    const DateSet* excluded_;
    std::optional<int> start_time_;
    const Zone* zone_;
    uint64_t counter_ = 0;
    std::vector<Date> result_;
};

bool no_parts(const RecurrenceRule& r) {
    return r.by_month.empty() && r.by_month_day.empty() && r.by_day.empty();
}

// Months on one continuous scale, so steps cross years by plain addition: March 2024 is 2024 * 12
// + 2 = 24290, and 24290 / 12 and 24290 % 12 + 1 give 2024 and 3 back.
int64_t months_index(Date d) {
    return int64_t{year_of(d)} * 12 + (month_of(d) - 1);
}

void walk_daily(Expander& ex, const RecurrenceRule& rule, Date start, Date from, Date until) {
    Date cur = start;
    const int64_t interval = rule.interval;
    // The jump must land on a multiple of the interval to keep the phase: with interval 3 and a
    // window 10 days after the start, 10 - 10 % 3 = 9, then the walk goes on to day 12.
    if (!rule.count && no_parts(rule) && start < from) {
        int64_t d = (from - start).count();
        cur += days{d - d % interval};
    }
    for (int examined = 0; cur < until && examined < kExpansionPeriodCap; ++examined) {
        std::optional<Instant> instant = ex.resolve(cur);
        if (ex.past_until(cur, instant))
            return;
        if (day_matches_rule(cur, rule) && ex.accept(cur, instant) == Expander::Step::Stop)
            return;
        cur += days{interval};
    }
}

void walk_weekly(Expander& ex, const RecurrenceRule& rule, Date start, Date from, Date until) {
    // Steps back to the first day of the start's week: weekday 2 with week start 6 gives (2 - 6 +
    // 7) % 7 = 3 days.
    Date first = start - days{(weekday_number(start) - rule.week_start + 7) % 7};
    const int64_t interval = rule.interval;
    int64_t k = 0;
    if (!rule.count && first + days{14} <= from) {
        int64_t w = (from - first).count() / 7;
        // Begins at least one week before the window, on a multiple of the interval: for w = 5 and
        // interval 3, k = 4 - 4 % 3 = 3.
        k = (w - 1) - ((w - 1) % interval);
    }
    for (int walked = 0; walked < kExpansionPeriodCap; ++walked, k += interval) {
        Date week = first + days{7 * k};
        if (week >= until)
            return;
        for (Date date : week_candidate_dates(week, start, rule))
            if (ex.candidate(date) == Expander::Step::Stop)
                return;
    }
}

void walk_monthly(Expander& ex, const RecurrenceRule& rule, Date start, Date from, Date until) {
    const int64_t interval = rule.interval;
    const int64_t base = months_index(start);
    int64_t offset = 0;
    if (!rule.count && start < from) {
        int64_t m = months_index(from) - base;
        // The same margin and phase as the weekly jump: from January to a window in August, m = 7,
        // and interval 3 gives offset 6, July.
        if (m >= 2)
            offset = (m - 1) - ((m - 1) % interval);
    }
    for (int walked = 0; walked < kExpansionPeriodCap; ++walked, offset += interval) {
        int64_t index = base + offset;
        int year = static_cast<int>(index / 12);
        unsigned month = static_cast<unsigned>(index % 12) + 1;
        if (year > kMaxYear)
            return;
        if (first_of_month(year, month) >= until)
            return;
        for (Date date : month_candidate_dates(year, month, start, rule))
            if (ex.candidate(date) == Expander::Step::Stop)
                return;
    }
}

void walk_yearly(Expander& ex, const RecurrenceRule& rule, Date start, Date from, Date until,
                 bool is_birthday) {
    const int64_t interval = rule.interval;
    const int start_year = year_of(start);
    int64_t y = start_year;
    const int from_year = year_of(from);
    if (!rule.count && from_year >= start_year + 2) {
        int64_t diff = from_year - start_year;
        // Start 2010, window 2024, interval 4: diff is 14, 13 % 4 = 1, so y = 2022, which is 12
        // years after the start and still in phase.
        y = from_year - 1 - ((diff - 1) % interval);
    }
    // Bounds the walk when years yield no candidate, since then nothing would report Stop.
    const int last_year = year_of(until) + 1;
    for (int walked = 0; walked < kExpansionPeriodCap && y <= last_year; ++walked, y += interval) {
        for (Date date : year_candidate_dates(static_cast<int>(y), start, rule, is_birthday))
            if (ex.candidate(date) == Expander::Step::Stop)
                return;
    }
}

// Goes straight to the window's years, which is possible because expand_rule sends only rules
// without COUNT or parts here.
void walk_birthdays(Expander& ex, const RecurrenceRule& rule, Date start, Date from, Date until) {
    const int start_year = year_of(start);
    for (int y = std::max(start_year, year_of(from)); y <= year_of(until); ++y) {
        if ((y - start_year) % static_cast<int64_t>(rule.interval) != 0)
            continue;
        auto date = birthday_date_in_year(y, start);
        if (!date)
            continue;
        if (ex.past_until(*date, ex.resolve(*date)))
            return;
        // The date doubles as a non-empty instant, so accept does not drop a birthday whose local
        // time is missing.
        if (*date >= from && *date < until && !ex.is_excluded(*date)) {
            // Birthdays keep every date: no cap, no BYSETPOS, no check of the local time.
            ex.accept(*date, Instant{*date});
        }
    }
}

}  // namespace

std::optional<RecurrenceRule> read_event_rule(std::optional<std::string_view> rule_text) {
    if (rule_text && !is_blank(*rule_text))
        return read_recurrence_rule(*rule_text);
    return std::nullopt;
}

std::vector<Date> expand_rrule(Date start_date, std::optional<std::string_view> rule_text,
                               Date from, Date until, bool is_birthday, const DateSet* excluded,
                               std::optional<int> start_time, const Zone* zone) {
    auto rule = read_event_rule(rule_text);
    return expand_rule(start_date, rule ? &*rule : nullptr, from, until, is_birthday, excluded,
                       start_time, zone);
}

std::vector<Date> expand_rule(Date start_date, const RecurrenceRule* rule, Date from, Date until,
                              bool is_birthday, const DateSet* excluded,
                              std::optional<int> start_time, const Zone* zone) {
    if (!date_in_range(start_date) || !date_in_range(from) || !date_in_range(until))
        return {};
    if (from >= until)
        return {};
    // Declared at function scope because zone may point into it until the walk ends.
    std::optional<Zone> computer;
    if (start_time && !zone) {
        computer = Zone::computer();
        zone = &*computer;
    }
    if (!rule) {
        bool ok = from <= start_date && start_date < until &&
                  !(excluded && excluded->contains(start_date)) &&
                  (!start_time || zone->resolve(start_date, int64_t{*start_time} * 60));
        if (ok)
            return {start_date};
        return {};
    }
    Expander ex(*rule, start_date, from, until, excluded, start_time, zone);
    // Must come before the frequency tests, or plain birthdays would take the capped yearly walk.
    if (is_birthday && rule->freq == "YEARLY" && !rule->count && no_parts(*rule)) {
        walk_birthdays(ex, *rule, start_date, from, until);
    } else if (rule->freq == "DAILY") {
        walk_daily(ex, *rule, start_date, from, until);
    } else if (rule->freq == "WEEKLY") {
        walk_weekly(ex, *rule, start_date, from, until);
    } else if (rule->freq == "MONTHLY") {
        walk_monthly(ex, *rule, start_date, from, until);
    } else {
        walk_yearly(ex, *rule, start_date, from, until, is_birthday);
    }
    return ex.take();
}

// Mirrors the birthday test in expand_rule and the jump conditions of the walkers.
bool walks_from_start(const RecurrenceRule& rule, bool is_birthday) {
    if (is_birthday && rule.freq == "YEARLY" && !rule.count && no_parts(rule))
        return false;
    return rule.count || (rule.freq == "DAILY" && !no_parts(rule));
}

Date walk_reach_end(Date start_date, const RecurrenceRule& rule) {
    using namespace std::chrono;
    static const Date last = sys_days{year{kMaxYear} / 12 / 31};
    const int64_t periods = int64_t{kExpansionPeriodCap} * rule.interval;
    int64_t day;
    if (rule.freq == "DAILY") {
        day = start_date.time_since_epoch().count() + periods;
    } else if (rule.freq == "WEEKLY") {
        Date first = start_date - days{(weekday_number(start_date) - rule.week_start + 7) % 7};
        day = first.time_since_epoch().count() + 7 * periods;
    } else {
        // With interval 1 the cap is 30000 months, or 2500 years, so March 2024 leads to March
        // 4524, unless that lies past kMaxYear. Yearly rules land on 1 January.
        int64_t index = rule.freq == "MONTHLY" ? months_index(start_date) + periods
                                               : (int64_t{year_of(start_date)} + periods) * 12;
        if (index / 12 > kMaxYear)
            return last;
        day = first_of_month(static_cast<int>(index / 12), static_cast<unsigned>(index % 12) + 1)
                  .time_since_epoch()
                  .count();
    }
    return std::min(Date{days{day}}, last);
}

std::optional<Date> first_occurrence(Date start_date, const RecurrenceRule& rule, bool is_birthday,
                                     std::optional<int> start_time, const Zone* zone) {
    // A count of one ends the walk at the first date; with a count the walk starts at the series
    // start, so the cap of periods bounds the search.
    RecurrenceRule first = rule;
    // Set on a copy, replacing any COUNT of the rule; UNTIL still applies, so the result can be
    // empty.
    first.count = 1;
    static const Date last = std::chrono::sys_days{std::chrono::year{kMaxYear} / 12 / 31};
    auto dates =
        expand_rule(start_date, &first, start_date, last, is_birthday, nullptr, start_time, zone);
    if (dates.empty())
        return std::nullopt;
    return dates.front();
}

}  // namespace kesa::calendar
