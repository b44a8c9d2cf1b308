/*
 * Reads the system clock in nanoseconds and divides down, so 1'999'999 ns gives 1 and negative
 * counts 0.
 */
#include "util/time.hpp"

#include <chrono>

namespace kesa {

int64_t unix_millis_from_nanos(int64_t nanos) { return nanos < 0 ? 0 : nanos / 1'000'000; }

int64_t now_unix_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return unix_millis_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace kesa
