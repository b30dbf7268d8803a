// Transfer limits shrunk for one test and put back afterwards, so that a
// timeout, the floor on pace or a retry's pause is met within a second.
#pragma once

#include "transport/transfer_limits.h"

namespace native_update::testing {

// The production order kept: a request that gets no answer meets the
// receive timeout (1 s; the POSIX stall limit counts whole seconds) well
// before the floor (1 KiB/s over 1.5 s), and a metadata request meets both
// before its bound.
inline TransferLimits quick_transfer_limits() {
  TransferLimits limits;
  limits.timeouts = {250, 250, 1000, 1000};
  limits.floor_window_ms = 1500;
  limits.floor_bytes_per_second = 1024;
  limits.metadata_duration_ms = 3000;
  limits.retry_pause_ms = 20;
  return limits;
}

class ScopedTransferLimits {
 public:
  explicit ScopedTransferLimits(const TransferLimits& limits = quick_transfer_limits()) : old_(transfer_limits()) {
    set_transfer_limits_for_testing(limits);
  }
  ~ScopedTransferLimits() { set_transfer_limits_for_testing(old_); }
  ScopedTransferLimits(const ScopedTransferLimits&) = delete;
  ScopedTransferLimits& operator=(const ScopedTransferLimits&) = delete;

 private:
  TransferLimits old_;
};

}  // namespace native_update::testing
