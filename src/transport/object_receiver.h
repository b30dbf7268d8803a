// The transport's side of one object response: the status, encoding and
// Content-Range rules and the signed length, applied as the platform's
// exchange delivers the head and the body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/http.h"
#include "transport/download.h"

namespace native_update {

class ObjectReceiver : public platform::HttpReceiver {
 public:
  using HeadSeen = std::function<void(bool partial)>;

  // `head_seen` (may be empty) and `sink` must outlive the receiver.
  ObjectReceiver(std::uint64_t length, std::uint64_t resume_offset, const HeadSeen& head_seen, const ChunkSink& sink);

  // Whether the head accepted was a 206 continuing at the resume offset.
  bool partial() const { return partial_; }

  // Accepts 200, or 206 with exactly "bytes R-(L-1)/L" when 0 < R < L, without
  // an encoding other than "identity". Raises HttpError for any other status,
  // the Windows error "HTTP header", "Unexpected compressed update response"
  // or "Invalid resume response".
  void head(const platform::HttpHead& head) override;

  // Hands `data` to the sink unless the object would pass its signed length:
  // "Response exceeds signed length".
  // REQUIRES: head accepted the response.
  void body(const char* data, std::size_t size) override;

 private:
  std::string expected_content_range() const;

  const std::uint64_t length_;
  const std::uint64_t resume_offset_;
  const HeadSeen& head_seen_;
  const ChunkSink& sink_;
  bool partial_ = false;
  std::uint64_t received_ = 0;
};

}  // namespace native_update
