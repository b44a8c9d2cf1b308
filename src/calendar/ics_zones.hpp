// The iCalendar VTIMEZONE of one zone, written from the tz database for the years the exported
// events reach: the zone's yearly rule as RRULE observances from the year it took effect, and
// every transition before that (or of a zone without a yearly rule) as RDATE observances, so that
// a reader that knows nothing of the zone shows each event at the local time Kesa shows.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calendar/time_zones.hpp"

namespace kesa::calendar {

// The years the events of one zone reach; no last year when a series has no end.
struct ZoneReach {
    int first_year = 1970;
    std::optional<int> last_year;
};

// The content lines of the definition, unfolded and without line ends.
std::vector<std::string> vtimezone_lines(const Zone& zone, const ZoneReach& reach);

// A UTC offset as iCalendar writes it: +HHMM, or +HHMMSS where the seconds are not zero.
std::string ics_utc_offset(int seconds);

}  // namespace kesa::calendar
