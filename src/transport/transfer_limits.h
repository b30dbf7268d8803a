// How long and how slowly a transfer may run, in one place: the exchange's
// timeouts, the floor on the pace of a body, the bound on a metadata request
// and the pause between attempts.
#pragma once

#include <cstdint>

#include "platform/http.h"

namespace native_update {

struct TransferLimits {
  // The platform's timeouts of each exchange: resolve, connect, send, receive.
  platform::HttpTimeouts timeouts{10'000, 10'000, 20'000, 20'000};
  // A transfer whose body arrived at less than floor_bytes_per_second on
  // average over the last floor_window_ms fails: a server that trickles, or
  // sends nothing after its headers, cannot hold the tool for ever.
  std::uint64_t floor_window_ms = 30'000;
  std::uint64_t floor_bytes_per_second = 1024;
  // A metadata request (at most 8 MiB) that runs longer fails the same way.
  std::uint64_t metadata_duration_ms = 120'000;
  // The pause after the first failed attempt; the second is twice as long.
  std::uint32_t retry_pause_ms = 500;
};

// What a transfer that is too slow or too long fails with (RetryableTransfer).
inline constexpr const char* kTooSlowTransfer = "Update server is sending too slowly";

// The limits every transfer of the process applies.
const TransferLimits& transfer_limits();

// Tests only: replaces the limits, while no transfer runs, so that a test
// meets a timeout or the floor within a second.
void set_transfer_limits_for_testing(const TransferLimits& limits);

}  // namespace native_update
