// SaveEventInput, the one input of event edits, with its JSON reader, and the field rules the
// event writers apply before anything is stored. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "calendar/civil.hpp"
#include "calendar/events.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::calendar {

struct SaveEventInput {
    std::optional<std::string> existingId;
    std::string title;
    std::string date;
    std::optional<std::string> time;
    std::optional<std::string> zone;
    int32_t durationMinutes = 60;
    std::optional<std::string> rrule;
    bool birthday = false;
    std::optional<int32_t> birthYear;
    std::vector<int32_t> reminders;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> colorTone;
};

// From a JSON object (keys as in the record) or an array of the 13 values in order.
JsonResult<SaveEventInput> save_event_input_from_value(const Json& value);

using FieldResult = std::expected<std::string, Error>;

// An offset the input rules accept: 0 to 10080 minutes before a timed event's start, -10080 to
// 10080 minutes from the midnight of an all-day event's day.
bool reminder_offset_in_range(int32_t offset, bool timed);
// The validated offsets without duplicates, or "Invalid reminder offset" / "Too many reminders".
std::expected<std::vector<int32_t>, Error> validate_reminder_offsets(
    const std::vector<int32_t>& offsets, bool timed);
std::optional<std::string> normalize_color_tone(const std::optional<std::string>& tone);
std::vector<int32_t> event_reminder_offsets(const CalendarEvent& event);

// Field rules; each gives the stored form or the rule's message.
FieldResult check_title(std::string_view title);  // "Invalid title"
std::expected<Date, Error> check_date(std::string_view date, std::string_view message);
// None for an all-day event (absent or blank); the text as sent otherwise ("Invalid time").
std::expected<std::optional<std::string>, Error> check_time(const std::optional<std::string>& time);
FieldResult check_zone(const std::optional<std::string>& zone);  // "Invalid timezone"
// None when absent or blank; else the trimmed rule after validate_rrule.
std::expected<std::optional<std::string>, Error> check_rule(const std::optional<std::string>& rule);
// Trimmed; blank gives none; else its first `max_chars` characters.
std::optional<std::string> trimmed_cut(const std::optional<std::string>& text, size_t max_chars);
int32_t clamp_duration(int32_t minutes);

// The first offset as reminder_minutes, the rest as the compact JSON array text.
struct ReminderColumns {
    std::optional<int32_t> reminderMinutes;
    std::string additionalJson;
};
ReminderColumns split_reminders(const std::vector<int32_t>& offsets);

// The JSON text stored when the additional reminders cannot be written.
inline std::string default_empty_json_array() {
    return "[]";
}

}  // namespace kesa::calendar
