// Wall-clock time as the documents record it.
#pragma once

#include <cstdint>

namespace native_update {

// Seconds since 1970-01-01T00:00:00Z by the system clock.
std::int64_t unix_time_now();

}  // namespace native_update
