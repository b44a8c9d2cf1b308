// Wall-clock helpers. Every column whose name ends in _at holds Unix milliseconds.
#pragma once

#include <cstdint>

namespace kesa {

// The current wall-clock time as Unix milliseconds, the sub-millisecond part cut off;
// 0 when the clock reads earlier than 1970.
int64_t now_unix_millis();

// The same rule applied to a given count of nanoseconds since 1970 (for tests).
int64_t unix_millis_from_nanos(int64_t nanos_since_epoch);

}  // namespace kesa
