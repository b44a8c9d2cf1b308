// expand_rrule: the one expander of event dates over a half-open window of dates. It never
// fails: a rule it cannot read makes the event a single occurrence. Pure apart from reading the
// zone database; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "calendar/civil.hpp"
#include "calendar/recurrence_rule.hpp"
#include "calendar/time_zones.hpp"

namespace kesa::calendar {

struct DateHash {
    size_t operator()(Date d) const noexcept {
        return std::hash<int>{}(d.time_since_epoch().count());
    }
};
using DateSet = std::unordered_set<Date, DateHash>;

// Periods walked at most by one expansion.
inline constexpr int kExpansionPeriodCap = 30000;

// The occurrence dates d with from <= d < until, ascending. `start_time` is minutes after
// midnight (none: all-day); `zone` none means the computer's zone.
std::vector<Date> expand_rrule(Date start_date, std::optional<std::string_view> rule_text,
                               Date from, Date until, bool is_birthday, const DateSet* excluded,
                               std::optional<int> start_time, const Zone* zone);

// The rule an event's stored text gives: none for no text, a blank one or one that cannot be read.
std::optional<RecurrenceRule> read_event_rule(std::optional<std::string_view> rule_text);
// The same expansion with the rule read already (null: a single occurrence).
std::vector<Date> expand_rule(Date start_date, const RecurrenceRule* rule, Date from, Date until,
                              bool is_birthday, const DateSet* excluded,
                              std::optional<int> start_time, const Zone* zone);

// Whether every expansion of the rule walks its periods from the series start (a COUNT, or a daily
// rule with parts), so that the cap of periods ends the series for good; the other walks jump
// ahead to their window.
bool walks_from_start(const RecurrenceRule& rule, bool is_birthday);
// The first date past the periods that a walk from the start reaches within the cap.
Date walk_reach_end(Date start_date, const RecurrenceRule& rule);

// The first date of the series, a cancelled one included (it still counts towards COUNT); none
// when the rule gives no date at all.
std::optional<Date> first_occurrence(Date start_date, const RecurrenceRule& rule, bool is_birthday,
                                     std::optional<int> start_time, const Zone* zone);

}  // namespace kesa::calendar
