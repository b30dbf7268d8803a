// Wall-clock time as the documents record it, and the monotonic clock that
// measures waits and durations.
#pragma once

#include <cstdint>

namespace native_update {

// Seconds since 1970-01-01T00:00:00Z by the system clock.
std::int64_t unix_time_now();

// Milliseconds since an arbitrary start; never goes back.
std::uint64_t monotonic_milliseconds();

}  // namespace native_update
