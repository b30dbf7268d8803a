// SHA-256 digests as 64 lower-case hexadecimal digits, random identifiers,
// and the check of a file against a recorded file entry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace native_update {

std::string sha256_hex(std::string_view bytes);
// Raises "Cannot hash file" when the file cannot be opened and "Hash read
// failed" when a read fails.
std::string sha256_file_hex(const std::filesystem::path& path);

// 32 lower-case hexadecimal digits from the system's cryptographic generator.
std::string random_identifier();

// True when `path` is a regular file with exactly the `size` and `sha256` that
// the file entry `entry` records. False, without looking at `entry`, when
// `path` is absent or not a regular file; false without hashing on a size
// mismatch.
bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry);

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
