// Text edits of a stored rule for series splits: read and replace COUNT, and end a rule before
// a date. They work part by part on the text and keep every other part as written (trimmed).
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/civil.hpp"

namespace kesa::calendar {

std::optional<uint64_t> rrule_count(std::string_view rule_text);
// The rule with COUNT=n as its only COUNT (0 is taken as 1).
std::string rrule_with_count(std::string_view rule_text, uint64_t n);
// The rule without COUNT and UNTIL, plus UNTIL on the day before `date`.
std::string rrule_until_before(std::string_view rule_text, Date date);

std::vector<std::string> rule_parts_without_count(std::string_view rule_text);
std::vector<std::string> rule_parts_without_count_until(std::string_view rule_text);

}  // namespace kesa::calendar
