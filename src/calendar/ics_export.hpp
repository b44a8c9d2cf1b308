// The iCalendar (RFC 5545) export of the whole calendar: every live event once, with rules,
// excluded dates and alarms, and a time zone definition with the real observances of each zone
// used. Builds the file in memory after load_events has released the lock, then writes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "calendar/events.hpp"
#include "util/error.hpp"

namespace kesa::calendar {

// The escaped form as iCalendar TEXT.
std::string ics_escape_text(std::string_view text);
// One content line folded to at most 75 octets per line, never inside a character.
std::string ics_fold_line(std::string_view line);

// The whole file for these events (deleted ones included, in load order) at `now_ms`.
struct IcsCalendar {
    std::string text;
    size_t written = 0;
};
IcsCalendar build_calendar_ics(const std::vector<CalendarEvent>& events, int64_t now_ms);

// Loads every event, builds the file and writes it to path; the number of events written.
std::expected<size_t, Error> write_calendar_ics(store::Database& db,
                                                const std::filesystem::path& path);

}  // namespace kesa::calendar
