// SHA-256 digests as 64 lower-case hexadecimal digits, random identifiers,
// and the check of a file against a recorded file entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/crypto.h"
#include "platform/files.h"

namespace native_update {

std::string sha256_hex(std::string_view bytes);
// Raises "Cannot hash file" when the file cannot be opened and "Hash read
// failed" when a read fails.
std::string sha256_file_hex(const std::filesystem::path& path);
// The SHA-256 of what `file` holds from where it stands to its end. Raises
// "Hash read failed" when a read fails.
std::string sha256_open_file_hex(platform::File& file);

// file_matches for `file`, open for reading at its start, which the caller
// made itself (so a regular file): the size counted as it is read, then the
// digest, with sha256_open_file_hex's errors.
bool open_file_matches(platform::File& file, const nlohmann::json& entry);

// 32 lower-case hexadecimal digits from the system's cryptographic generator.
std::string random_identifier();

// True when `path` is a regular file with exactly the `size` and `sha256` that
// the file entry `entry` records. False, without looking at `entry`, when
// `path` is absent or not a regular file; false without hashing on a size
// mismatch.
bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry);

// file_matches with the digest of the contents taken from
// `digest_of_contents`, called only once the size matches.
bool file_matches_digest(const std::filesystem::path& path, const nlohmann::json& entry,
                         const std::function<std::string()>& digest_of_contents);

// A SHA-256 digest taken piece by piece. Raises "SHA256 provider unavailable",
// "SHA256 initialization failed", "SHA256 update failed" or "SHA256
// finalization failed".
class Sha256Builder {
 public:
  Sha256Builder();
  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; call once.
  std::string finish_hex();

 private:
  platform::Sha256 sha256_;
};

}  // namespace native_update
