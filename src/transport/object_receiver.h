// The transport's side of one object response: the status, encoding and
// Content-Range rules, the signed length and the pace of the body, applied as
// the platform's exchange delivers the head and the body.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/http.h"
#include "transport/download.h"
#include "transport/transfer_limits.h"

namespace native_update {

class ObjectReceiver : public platform::HttpReceiver {
 public:
  using HeadSeen = std::function<void(bool partial)>;

  // `head_seen` (may be empty), `sink` and `*stop` (may be null) must
  // outlive the receiver. `duration_limit_ms` bounds the whole exchange (0:
  // no bound). `url`, the object's, is named by a refused status. The
  // exchange's clock starts here.
  ObjectReceiver(std::uint64_t length, std::uint64_t resume_offset, const HeadSeen& head_seen, const ChunkSink& sink,
                 std::uint64_t duration_limit_ms = 0, const TransferStop* stop = nullptr, std::string url = "");

  // Whether the head accepted was a 206 continuing at the resume offset.
  bool partial() const { return partial_; }

  // Accepts 200, or 206 with exactly "bytes R-(L-1)/L" when 0 < R < L, without
  // an encoding other than "identity". Raises raise_http_status's HttpError
  // for any other status, the Windows error "HTTP header", "Unexpected
  // compressed update response" or "Invalid resume response".
  void head(const platform::HttpHead& head) override;

  // Hands `data` to the sink unless the object would pass its signed length:
  // "Response exceeds signed length". Then checks the pace, as tick does.
  // REQUIRES: head accepted the response.
  void body(const char* data, std::size_t size) override;

  // Runs `*stop`, then raises RetryableTransfer kTooSlowTransfer when the body
  // has arrived slower than the floor of transfer_limits() over its whole
  // last window, or the exchange has run past its duration limit.
  void tick() override;

 private:
  struct Sample {
    std::uint64_t at;     // monotonic milliseconds
    std::uint64_t bytes;  // body bytes of this exchange by then
  };

  std::string expected_content_range() const;
  void check_pace();

  const std::uint64_t length_;
  const std::uint64_t resume_offset_;
  const HeadSeen& head_seen_;
  const ChunkSink& sink_;
  const std::uint64_t duration_limit_ms_;
  const TransferStop* const stop_;
  const std::string url_;
  const TransferLimits limits_;
  const std::uint64_t started_;
  bool partial_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t body_bytes_ = 0;
  // Oldest first: the newest sample at least a window old, then later ones.
  std::deque<Sample> samples_;
};

}  // namespace native_update
