// Calendar range expansion: every displayed day of every live event in [from, until), with
// series expanded, exceptions applied, birthdays titled and timed events moved into the
// computer's local time. Reads nothing but the events it is given and the zone rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/civil.hpp"
#include "calendar/events.hpp"
#include "store/database.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::calendar {

// One displayed day of one occurrence. `event`, `parent` and `displayTitle` point into the
// RangeResult (or the event list) that produced it.
struct CalendarOccurrence {
    const CalendarEvent* event = nullptr;
    Date date;
    std::optional<int> displayTime;  // minutes after local midnight; none for all-day
    Date originalDate;
    const CalendarEvent* parent = nullptr;  // the series of a replacement event
    std::string_view displayTitle;
    std::optional<int32_t> age;
    uint32_t spanDayIndex = 1;
    uint32_t spanTotalDays = 1;
    std::optional<int32_t> displayDurationMinutes;
};

struct RangeResult {
    std::vector<CalendarEvent> events;
    std::vector<std::string> titles;  // birthday display titles, one slot per event
    std::vector<CalendarOccurrence> occurrences;
};

// The series dates an expansion of [from, until) walks. An occurrence shows on up to eight days,
// and a timed one can fall up to two days later or earlier in the computer's zone than in its
// own: from nine days before the range to two days after it.
DateWindow series_window(Date from, Date until);

// Expands `result.events` over [from, until) into `result.occurrences`.
void expand_events_in_range(RangeResult& result, Date from, Date until, std::string_view language);

// The command body: "Invalid from_date", "Invalid until_date", or the database error.
std::expected<std::shared_ptr<RangeResult>, Error> expand_calendar_range(
    store::Database& db, std::string_view from_date, std::string_view until_date);

// The compact JSON array of all occurrences, each an object of 13 keys in order (absent values
// as null), the event's own JSON in "event".
std::string occurrences_to_json_text(const RangeResult& result);

}  // namespace kesa::calendar
