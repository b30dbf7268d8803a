// The digest of a file read back while another thread writes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "foundation/digest.h"

namespace native_update {

// Below this size a second thread costs more than reading the file back once
// it is written.
inline constexpr std::uint64_t kFollowingHashFrom = 8 << 20;

// Hashes a file that is still being written, reading each byte back from the
// file on a thread of its own as soon as the writer reports it in place, so
// that the hash of a large copy ends shortly after the copy does.
class FollowingFileHash {
 public:
  explicit FollowingFileHash(std::filesystem::path path);
  FollowingFileHash(const FollowingFileHash&) = delete;
  FollowingFileHash& operator=(const FollowingFileHash&) = delete;
  // Stops reading; the hash is dropped.
  ~FollowingFileHash();

  // The first `bytes` bytes of the file are in place. Never raises.
  void written(std::uint64_t bytes) noexcept;

  // The digest of the whole file as it is once the writer is done, with
  // sha256_file_hex's errors. Call once, after the last write.
  std::string finish();

 private:
  void follow();

  const std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  bool finished_ = false;
  bool dropped_ = false;
  std::string digest_;
  std::exception_ptr failure_;
  std::thread reader_;
};

// file_matches with the digest of the contents taken from `hash`, which has
// followed the file's writer, instead of reading the file again.
bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry, FollowingFileHash& hash);

}  // namespace native_update
