// Event search: live events whose title, location or notes contain the trimmed query, ignoring
// case, sorted by date and time. Reads the events through load_events; holds no lock itself.
#pragma once

#include <string_view>
#include <vector>

#include "calendar/events.hpp"
#include "util/error.hpp"

namespace kesa::calendar {

inline constexpr size_t kSearchEventsLimit = 80;

// A limit of 0 counts as 1, above 200 as 200.
std::expected<std::vector<CalendarEvent>, Error> search_event_records(store::Database& db,
                                                                      std::string_view query,
                                                                      size_t limit);

}  // namespace kesa::calendar
