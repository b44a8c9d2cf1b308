// Normalisers of library values that the backup applies while it writes and restores records:
// command states, time-zone names and capture times.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_records.hpp"

namespace kesa::backup {

using commands::normalize_command_state;

// Date, "T", "t" or a space, time with an optional fraction, then "Z", "z" or a numeric offset.
bool is_rfc3339_timestamp(std::string_view text);

// The current time in UTC as RFC 3339 with "+00:00" and the clock's fraction (none, 3, 6 or 9
// digits).
std::string rfc3339_now_utc();

}  // namespace kesa::backup
