// Retrying platform calls that another process blocks for a moment (the
// application, a virus scanner or an indexer holding the file): Windows errors
// 5, 32 and 33.
#pragma once

#include <cstdint>

#include "platform/errors.h"

namespace native_update {

inline bool is_busy_error(std::uint32_t error) {
  return error == platform::kAccessDenied || error == platform::kSharingViolation ||
         error == platform::kLockViolation;
}

// Runs `operation` (a platform call returning bool) until it succeeds, fails
// with an error that is not busy, or has failed `attempts` times, pausing
// `pause_ms` after each busy failure but the last. The last error is left as
// the operation left it.
template <typename Operation>
bool retry_while_busy(int attempts, std::uint32_t pause_ms, Operation operation) {
  for (int attempt = 1;; ++attempt) {
    if (operation()) return true;
    if (attempt >= attempts || !is_busy_error(platform::last_error())) return false;
    platform::sleep_milliseconds(pause_ms);
  }
}

}  // namespace native_update
