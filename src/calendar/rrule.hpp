// The recurrence rule dialect: the strict check applied before the program's own edits store a
// rule, and the weekday parsers that the check and the lenient reader share. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesa::calendar {

// One BYDAY entry: weekday (Monday 0 .. Sunday 6) and an optional ordinal (-53..-1, 1..53).
struct ByDayItem {
    uint8_t weekday = 0;
    std::optional<int32_t> ordinal;
    bool operator==(const ByDayItem&) const = default;
};

// None when the rule is acceptable, else the first error text found.
std::optional<std::string> validate_rrule(std::string_view text);

// Exactly one of MO TU WE TH FR SA SU (upper case, untrimmed).
std::optional<uint8_t> parse_weekday_code(std::string_view text);

// One BYDAY entry, trimmed and upper-cased first: MO, 1MO, +2TU, -1FR.
std::optional<ByDayItem> parse_byday_item(std::string_view text);

// Number syntax shared by the check and the reader.
std::optional<uint64_t> parse_unsigned(std::string_view text, bool allow_plus, uint64_t max);
std::optional<int64_t> parse_signed(std::string_view text, int64_t min, int64_t max);

}  // namespace kesa::calendar
