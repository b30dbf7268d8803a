#include "foundation/clock.h"

#include <chrono>

namespace native_update {

std::int64_t unix_time_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace native_update
