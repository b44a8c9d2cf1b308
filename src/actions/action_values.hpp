// The time values of calendar actions in a command's proposal: the "date" member in its several
// forms (a date text, an ISO text, a relative word, a day count or calendar parts), read
// relative to the command's reference date, and that reference date itself.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/civil.hpp"
#include "util/json.hpp"

namespace kesa::actions {

struct ActionDate {
    std::string date;                 // "%Y-%m-%d"
    std::optional<std::string> time;  // the date object's "time"; never in birthday mode
    // Only in birthday mode, from the "year" of calendar parts; kept at full width so that the
    // caller's range check sees what was given.
    std::optional<int64_t> birthYear;
    bool operator==(const ActionDate&) const = default;
};

// `value` is the action's "date" member, or null when it has none. The failure is the
// rejection text: "Invalid date", "Unsupported relative date" or "Invalid calendar date".
std::expected<ActionDate, std::string> parse_action_date(const Json* value,
                                                         calendar::Date reference, bool birthday);

// The date of an RFC 3339 capture time in the offset written in it, or none when the text is
// not RFC 3339.
std::optional<calendar::Date> capture_date(std::string_view captured_at);
// The day that counts as today for a command: its capture date, else the computer's local date.
calendar::Date reference_date(const std::optional<std::string>& captured_at);

}  // namespace kesa::actions
