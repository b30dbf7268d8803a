/*
 * Hashes a file on a second thread while its writer is still filling it. The writer reports its
 * progress through written, follow reads up to that point, and finish lets it read to the end and
 * collects the digest. mutex_ guards the progress and the two stop flags; digest_ and failure_
 * need no lock because finish reads them after the join.
 */
#include "foundation/following_hash.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "platform/files.h"

namespace native_update {
namespace {

constexpr std::size_t kFileBlock = 65536;

}  // namespace

bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry, FollowingFileHash& hash) {
  return file_matches_digest(path, entry, [&] { return hash.finish(); });
}

// The thread starts during construction and uses the other members at once, so the class must
// declare reader_ after them.
FollowingFileHash::FollowingFileHash(std::filesystem::path path)
    : path_(std::move(path)), reader_([this] { follow(); }) {}

FollowingFileHash::~FollowingFileHash() {
  {
    const std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  changed_.notify_one();
  // After finish the thread is already joined, hence the test; otherwise dropped_ makes it leave
  // without a digest.
  if (reader_.joinable()) reader_.join();
}

void FollowingFileHash::written(std::uint64_t bytes) noexcept {
  {
    const std::lock_guard lock(mutex_);
    // The total so far, not an increment.
    written_ = bytes;
  }
  changed_.notify_one();
}

std::string FollowingFileHash::finish() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_one();
  // Call finish once: joining a second time raises std::system_error.
  reader_.join();
  if (failure_) std::rethrow_exception(failure_);
  return digest_;
}

void FollowingFileHash::follow() {
  try {
    Sha256Builder hash;
    platform::File file;
    std::vector<char> block(kFileBlock);
    std::uint64_t hashed = 0;
    std::uint64_t available = 0;
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return dropped_ || finished_ || written_ > available; });
        if (dropped_) return;
        available = written_;
        last = finished_;
      }
      // The writer may keep others out until it is done.
      if (!file.is_open() && !platform::open_for_reading(path_, &file)) {
        if (last) throw Error("Cannot hash file");
        std::unique_lock lock(mutex_);
        // Waits for the writer to end, not for more bytes, so a refused open is tried just once
        // more, with `last` set.
        changed_.wait(lock, [&] { return dropped_ || finished_; });
        continue;
      }
      // Up to what the writer reported; once it is done, to the end.
      for (;;) {
        // With 100000 bytes reported and none hashed, the reads ask for 65536, then 34464, then
        // stop until more is reported.
        const std::uint64_t wanted = last ? block.size() : std::min<std::uint64_t>(block.size(), available - hashed);
        if (wanted == 0) break;
        std::size_t got = 0;
        if (!file.read(block.data(), static_cast<std::size_t>(wanted), &got)) throw Error("Hash read failed");
        if (got == 0) break;
        hash.update(block.data(), got);
        hashed += got;
      }
      if (last) {
        digest_ = hash.finish_hex();
        return;
      }
    }
  } catch (...) {
    // An exception leaving a thread's function would end the process, so it is kept for finish to
    // raise in the caller's thread.
    failure_ = std::current_exception();
  }
}

}  // namespace native_update
