// The only code that talks to the update server: one GET of one object path,
// streamed to a sink that never receives more than a length fixed in advance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "transport/endpoint.h"

namespace native_update {

using ChunkSink = std::function<void(const char* data, std::size_t size)>;
// Bytes of the object on disk after each block, counting a resumed part.
using DownloadProgress = std::function<void(std::uint64_t bytes)>;
// Ends a transfer by raising (Cancelled): run during the pauses between
// attempts, and by a metadata request while it waits for data.
using TransferStop = std::function<void()>;

// GETs base_path + `path`, asking for bytes from `resume_offset` on when it is
// above 0, and hands the body to `sink` in blocks of at most 65,536 bytes,
// never letting the object exceed `length`. Returns whether the answer was a
// 206 continuing at `resume_offset` (true) or the object from its first byte.
// A 206 is accepted only when 0 < `resume_offset` < `length`. A body that
// arrives slower than the floor of transfer_limits() fails as a
// RetryableTransfer, kTooSlowTransfer; what reached the sink stays there.
bool fetch_object(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t length,
                  std::uint64_t resume_offset, const ChunkSink& sink);

// Makes `destination` hold exactly the `length` bytes of the object, resuming
// from what it already holds (a file of `length` bytes or more starts over),
// and returns the SHA-256 (hex) of the flushed file as read back from disk:
// a large object is read back as it grows, on a second thread, so that its
// hash ends shortly after the transfer does.
// The destination is never deleted: after a failure it keeps what arrived.
// A transfer whose `cancel` is cancelled ends with Cancelled.
std::string download_object_to_file(const UpdateEndpoint& endpoint, std::string_view path,
                             const std::filesystem::path& destination, std::uint64_t length,
                             const DownloadProgress& progress, platform::HttpCancel* cancel = nullptr);

// download_object_to_file, three attempts at most, 500 ms and 1,000 ms apart
// (a cancel ends the pause), repeated only for transient failures and HTTP
// 5xx; each attempt resumes from what the earlier ones left. Returns the
// digest of the attempt that succeeded.
std::string download_object_with_retry(const UpdateEndpoint& endpoint, std::string_view path,
                                const std::filesystem::path& destination, std::uint64_t length,
                                const DownloadProgress& progress, platform::HttpCancel* cancel = nullptr);

// download_object_with_retry for an object small enough to hold: the body of
// exactly `length` bytes, returned instead of written. `progress` hears the
// bytes received so far. A shorter body fails as "Downloaded object is
// truncated" and, like every transient failure, is retried from its first
// byte; nothing is kept between attempts.
std::string download_object_to_memory(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t length,
                                      const DownloadProgress& progress, platform::HttpCancel* cancel = nullptr);

// The whole body, at most `limit` bytes, in at most metadata_duration_ms
// (transfer_limits()). No resume; retried as download_object_with_retry is,
// each attempt from the first byte. `stop` (may be empty) runs during the
// pauses and while the request waits.
std::string fetch_object_to_memory(const UpdateEndpoint& endpoint, std::string_view path, std::uint64_t limit,
                                   const TransferStop& stop = nullptr);

}  // namespace native_update
