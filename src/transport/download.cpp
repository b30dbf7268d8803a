/*
 * Fetches objects from the update server into a file or into memory, with retries, resumption,
 * cancellation and a minimum pace. Each public function ends in fetch, which builds the request
 * and hands an ObjectReceiver to the platform's HTTP layer; the receiver judges the response head,
 * then limits and forwards the body. Downloads to a file continue from the bytes already on disk,
 * while those to memory start again on each attempt. Both download forms check the final size, and
 * the file form returns the digest of the whole file for its caller to compare.
 */
#include "transport/download.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/following_hash.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "transport/failures.h"
#include "transport/object_receiver.h"
#include "transport/transfer_limits.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr int kAttempts = 3;

// Sleeps `milliseconds`, running `stop` (may be empty) every 50 ms.
void pause(std::uint32_t milliseconds, const TransferStop& stop) {
  constexpr std::uint32_t kSlice = 50;
  for (std::uint32_t slept = 0; slept < milliseconds; slept += kSlice) {
    // Runs before each slice and leaves the wait by throwing, so a request takes effect within
    // about 50 ms. A pause of 120 ms sleeps 50, 50 and 20.
    if (stop) stop();
    platform::sleep_milliseconds(std::min(kSlice, milliseconds - slept));
  }
}

// Runs `attempt` up to three times, pausing after a transient failure or an
// HTTP 5xx (retry_pause_ms, then twice that); any other failure, or the
// third, is passed on unchanged.
std::string with_retries(const std::function<std::string()>& attempt, const TransferStop& stop) {
  for (int failed = 0;; ++failed) {
    try {
      return attempt();
    } catch (const std::exception& failure) {
      // The bare throw passes on the original exception with its type intact.
      if (failed + 1 >= kAttempts || !is_retryable_download_failure(failure)) throw;
    }
    pause(static_cast<std::uint32_t>(failed + 1) * transfer_limits().retry_pause_ms, stop);
  }
}

// The stop of an object transfer: its cancel.
TransferStop stop_of(const platform::HttpCancel* cancel) {
  // An empty function means no stop, which pause tests for before calling.
  if (cancel == nullptr) return nullptr;
  return [cancel] {
    if (cancel->cancelled()) throw Cancelled();
  };
}

// The size of the partial file, or 0 when there is none (nor a regular file).
std::uint64_t existing_size(const fs::path& path) {
  platform::FileIdentity identity;
  return platform::file_identity(path, &identity) ? identity.size : 0;
}

// What bounds one exchange besides its length: a cancel another thread may
// set, a duration, a stop run while it waits.
struct ExchangeBounds {
  platform::HttpCancel* cancel = nullptr;
  // Zero means no limit.
  std::uint64_t duration_limit_ms = 0;
  // Not owned; the function must outlive the exchange.
  const TransferStop* stop = nullptr;
};

// fetch_object, telling `head_seen` whether the body continues at
// `resume_offset` before the first block reaches `sink`.
bool fetch(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t length, std::uint64_t resume_offset,
           const ObjectReceiver::HeadSeen& head_seen, const ChunkSink& sink, const ExchangeBounds& bounds = {}) {
  check_object_path(path);
  platform::HttpGet request;
  request.host = endpoint.host;
  request.port = endpoint.port;
  request.secure = endpoint.secure;
  request.target = endpoint.base_path + to_utf16(path);
  // Lengths, offsets and digests count the stored bytes, so a compressed body would fit none of
  // them; head() refuses one that comes anyway.
  request.headers.push_back("Accept-Encoding: identity");
  // An offset of 100 asks for "bytes=100-", everything from byte 100 on. Without the header the
  // server sends the whole object.
  if (resume_offset > 0) request.headers.push_back("Range: bytes=" + std::to_string(resume_offset) + "-");
  request.cancel = bounds.cancel;
  request.timeouts = transfer_limits().timeouts;

  ObjectReceiver receiver(length, resume_offset, head_seen, sink, bounds.duration_limit_ms, bounds.stop,
                          object_url(endpoint, path));
  switch (platform::http_get(request, receiver)) {
    case platform::HttpFailure::none:
      // True when the server answered 206 and the body continued at the offset, false when it sent
      // the object from the start.
      return receiver.partial();
    case platform::HttpFailure::setup:
      raise_windows_error("WinHTTP");
    case platform::HttpFailure::enable_tls:
      raise_windows_error("Enable TLS 1.2");
    case platform::HttpFailure::disable_redirects:
      raise_windows_error("Disable redirects");
    case platform::HttpFailure::request:
      raise_transfer_failure("Update request (check network and TLS certificates)", platform::last_error(),
                             object_url(endpoint, path));
    case platform::HttpFailure::status:
      raise_windows_error("HTTP status");
    case platform::HttpFailure::read:
      raise_transfer_failure("Read update", platform::last_error(), object_url(endpoint, path));
    case platform::HttpFailure::cancelled:
      throw Cancelled();
  }
  throw Error("Unknown transfer failure");
}

}  // namespace

// The first sample, zero bytes at the start time, means check_pace finds an entry at once and the
// wait for the first byte counts towards the pace.
ObjectReceiver::ObjectReceiver(std::uint64_t length, std::uint64_t resume_offset, const HeadSeen& head_seen,
                               const ChunkSink& sink, std::uint64_t duration_limit_ms, const TransferStop* stop,
                               std::string url)
    : length_(length),
      resume_offset_(resume_offset),
      head_seen_(head_seen),
      sink_(sink),
      duration_limit_ms_(duration_limit_ms),
      stop_(stop),
      url_(std::move(url)),
      limits_(transfer_limits()),
      started_(monotonic_milliseconds()),
      samples_{{started_, 0}} {}

void ObjectReceiver::head(const platform::HttpHead& head) {
  if (head.status != 200 && head.status != 206) raise_http_status(static_cast<std::int32_t>(head.status), url_);
  if (head.header_error) {
    platform::set_last_error(*head.header_error);
    raise_windows_error("HTTP header");
  }
  if (head.content_encoding && !head.content_encoding->empty() && *head.content_encoding != "identity") {
    throw Error("Unexpected compressed update response");
  }
  // A 200 is accepted even if a range was asked for: the server then sends the whole object, and
  // counting restarts at 0 below.
  partial_ = head.status == 206;
  // Only 0 < R < L leaves a remainder to send; any other offset would let the
  // body run past the signed length.
  const bool resumable = resume_offset_ > 0 && resume_offset_ < length_;
  if (partial_ && (!resumable || head.content_range != expected_content_range())) {
    throw Error("Invalid resume response");
  }
  received_ = partial_ ? resume_offset_ : 0;
  // Comes before any body block, so the receiver of the data can still choose between appending
  // and starting over.
  if (head_seen_) head_seen_(partial_);
}

void ObjectReceiver::body(const char* data, std::size_t size) {
  // `received_` never exceeds `length_`, so the subtraction cannot wrap. Testing before the sink
  // call keeps surplus bytes out of the file or buffer.
  if (size > length_ - received_) throw Error("Response exceeds signed length");
  sink_(data, size);
  received_ += size;
  // Counts this exchange only. `received_` also includes the resumed part, which would make a slow
  // transfer look fast.
  body_bytes_ += size;
  check_pace();
}

void ObjectReceiver::tick() {
  // Covers the time in which no data arrives; the pace check after it ends a stalled connection
  // that body() would never see.
  if (stop_ != nullptr && *stop_) (*stop_)();
  check_pace();
}

void ObjectReceiver::check_pace() {
  const std::uint64_t now = monotonic_milliseconds();
  if (duration_limit_ms_ > 0 && now - started_ > duration_limit_ms_) throw RetryableTransfer(kTooSlowTransfer);
  const std::uint64_t window = limits_.floor_window_ms;
  if (window == 0) return;
  // A sample every sixteenth of the window: the rate is then measured over
  // a span of one window to one window and a sixteenth.
  if (now - samples_.back().at >= std::max<std::uint64_t>(window / 16, 1)) samples_.push_back({now, body_bytes_});
  while (samples_.size() >= 2 && now - samples_[1].at >= window) samples_.pop_front();
  // After the trimming above, the front is the latest sample at least one window old, or the
  // oldest one held while the transfer is younger than that.
  const Sample& base = samples_.front();
  const std::uint64_t span = now - base.at;
  // Multiplied out to avoid a rounding division. With a floor of 1000 bytes per second and a span
  // of 60000 ms, 59999 bytes give 59999000 < 60000000 and fail, while 60000 bytes pass. No verdict
  // falls before a full window has gone by.
  if (span >= window && (body_bytes_ - base.bytes) * 1000 < limits_.floor_bytes_per_second * span) {
    throw RetryableTransfer(kTooSlowTransfer);
  }
}

std::string ObjectReceiver::expected_content_range() const {
  // For offset 100 of 1000 bytes this is "bytes 100-999/1000"; the last position is inclusive.
  return "bytes " + std::to_string(resume_offset_) + "-" + std::to_string(length_ - 1) + "/" +
         std::to_string(length_);
}

bool fetch_object(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t length,
                  std::uint64_t resume_offset, const ChunkSink& sink) {
  return fetch(endpoint, path, length, resume_offset, nullptr, sink);
}

std::string download_object_to_file(const UpdateEndpoint& endpoint, std::string_view path, const fs::path& destination,
                                    std::uint64_t length, const DownloadProgress& progress, platform::HttpCancel* cancel) {
  ensure_parent_directories(destination);
  std::uint64_t resume_offset = existing_size(destination);
  // A file already as long as the object, or longer, leaves nothing to ask for, so it is fetched
  // again from the start.
  if (resume_offset >= length) resume_offset = 0;

  platform::File file;
  // Opens the file only after the first write, once a 200 has emptied it.
  std::optional<FollowingFileHash> read_back;
  // Smaller objects are hashed in one pass after the download instead.
  if (length >= kFollowingHashFrom) read_back.emplace(destination);
  bool partial = false;
  std::uint64_t on_disk = 0;
  const auto head_seen = [&](bool continues) {
    partial = continues;
    on_disk = partial ? resume_offset : 0;
  };
  const auto write_block = [&](const char* data, std::size_t size) {
    // Opening waits for the first block, so a request that fails earlier leaves the partial file
    // untouched for the next attempt. A 206 appends, a 200 starts the file anew.
    if (!file.is_open() && !platform::open_for_writing(destination, partial, &file)) {
      throw Error("Cannot open download file; check permissions/security software");
    }
    for (std::size_t done = 0; done < size;) {
      std::size_t written = 0;
      // A write may take fewer bytes than offered, hence the loop; one that takes none counts as
      // failure, or the loop would never end.
      if (!file.write(data + done, size - done, &written) || written == 0) throw Error("Cannot write download");
      done += written;
    }
    on_disk += size;
    // The count includes the resumed part: after resuming at 100, a block of 50 bytes reports 150,
    // here and to `progress`.
    if (read_back) read_back->written(on_disk);
    if (progress) progress(on_disk);
  };
  fetch(endpoint, path, length, resume_offset, head_seen, write_block, {.cancel = cancel});
  // Without a body block the file was never opened. For an object of length 0 this creates the
  // empty file; for any other the size check below fails.
  if (!file.is_open() && !platform::open_for_writing(destination, /*append=*/false, &file)) {
    throw Error("Cannot create empty download");
  }
  // Flushing and closing come before the size and digest are read back from the path.
  if (!file.flush()) raise_windows_error("Flush download");
  file.close();
  if (existing_size(destination) != length) throw RetryableTransfer("Downloaded object is truncated");
  return read_back ? read_back->finish() : sha256_file_hex(destination);
}

std::string download_object_with_retry(const UpdateEndpoint& endpoint, std::string_view path,
                                       const fs::path& destination, std::uint64_t length,
                                       const DownloadProgress& progress, platform::HttpCancel* cancel) {
  // Every attempt measures the partial file afresh, so if 400 of 1000 bytes were written before a
  // failure, the next attempt asks for the rest from 400.
  return with_retries([&] { return download_object_to_file(endpoint, path, destination, length, progress, cancel); },
                      stop_of(cancel));
}

std::string download_object_to_memory(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t length,
                                      const DownloadProgress& progress, platform::HttpCancel* cancel) {
  return with_retries(
      [&] {
        // A new buffer for each attempt, since nothing is resumed here; `progress` therefore
        // starts over after a failure.
        std::string body;
        body.reserve(length);
        const auto keep_block = [&](const char* data, std::size_t size) {
          body.append(data, size);
          if (progress) progress(body.size());
        };
        fetch(endpoint, path, length, 0, nullptr, keep_block, {.cancel = cancel});
        // The receiver has already refused a longer body, so a difference here means that bytes
        // are lacking.
        if (body.size() != length) throw RetryableTransfer("Downloaded object is truncated");
        return body;
      },
      stop_of(cancel));
}

std::string fetch_object_to_memory(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t limit,
                                   const TransferStop& stop) {
  // The duration limit holds for each attempt, not for all together, because every fetch starts
  // its own clock.
  const ExchangeBounds bounds{.duration_limit_ms = transfer_limits().metadata_duration_ms, .stop = &stop};
  return with_retries(
      [&] {
        std::string body;
        // Here `limit` is only an upper bound: a shorter body is returned as it is, and a caller
        // who knows the exact length must check it.
        fetch(endpoint, path, limit, 0, nullptr, [&](const char* data, std::size_t size) { body.append(data, size); },
              bounds);
        return body;
      },
      stop);
}

}  // namespace native_update
