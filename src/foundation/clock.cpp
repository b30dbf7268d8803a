/*
 * Reads the system and steady clocks as whole counts, cutting off any fraction of a unit: 1.9 ms
 * of steady time gives 1.
 */
#include "foundation/clock.h"

#include <chrono>

namespace native_update {

std::int64_t unix_time_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t monotonic_milliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace native_update
