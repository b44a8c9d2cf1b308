// CalendarEvent and EventException, the one in-memory form of the `events` and
// `event_exceptions` rows, with their one reader (load_events) and their JSON form.
//
// load_events takes the database lock itself: a caller must not hold it. The records are plain
// values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/civil.hpp"
#include "store/database.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::calendar {

struct EventException {
    std::string eventId;
    std::string originalDate;
    std::optional<std::string> replacementEventId;  // none: the occurrence is cancelled
};

struct CalendarEvent {
    std::string id;
    std::string title;
    std::string date;
    std::optional<std::string> time;
    std::optional<std::string> zone;
    int32_t durationMinutes = 60;
    std::optional<std::string> rrule;
    std::string kind = "EVENT";
    std::optional<std::string> personKey;
    std::optional<std::string> folderId;
    std::optional<std::string> sourceNoteId;
    std::optional<int32_t> birthYear;
    std::optional<int32_t> reminderMinutes;
    std::vector<int32_t> additionalReminders;
    int64_t revision = 1;
    int64_t updatedAt = 0;
    std::optional<int64_t> deletedAt;
    std::vector<EventException> exceptions;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> colorTone;
};

// The days [from, until) a caller shows events on.
struct DateWindow {
    Date from;
    Date until;
};

// Live events (or all, with include_deleted), ordered by date text, then id, each with its
// exceptions ordered by original_date. With a window, the events that cannot show on its days are
// left out: those without a rule and without exceptions whose own date lies outside it. A row that
// does not read is never left out, so the load fails on it as it does without a window.
store::DbResult<std::vector<CalendarEvent>> load_events(
    store::Database& db, bool include_deleted, std::optional<DateWindow> window = std::nullopt);

// The additional-reminders column: a JSON array of i32, else an empty list.
std::vector<int32_t> parse_reminder_list(std::string_view text);

Json event_to_json(const CalendarEvent& event);
Json event_exceptions_to_json(const std::vector<EventException>& exceptions);
// Compact JSON with all 21 keys in order, null for absent values.
std::string serialize_event(const CalendarEvent& event);
void append_event_json(std::string& out, const CalendarEvent& event);

}  // namespace kesa::calendar
