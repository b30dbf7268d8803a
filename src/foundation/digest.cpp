/*
 * Computes SHA-256 digests of memory and files and compares files with the size and sha256 of an
 * entry. File contents pass block by block through sha256_counted into a Sha256Builder, and a
 * failed read raises, so no digest of a partly read file is returned. The functions that take a
 * path inspect it before they open it. For a path the size is queried first, which spares the
 * hashing on a mismatch; an open file is counted while it is hashed.
 */
#include "foundation/digest.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace native_update {
namespace {

constexpr std::size_t kFileBlock = 65536;

// sha256_file_hex of a path the caller has just inspected.
std::string sha256_inspected_file_hex(const std::filesystem::path& path) {
  platform::File file;
  if (!platform::open_for_reading(path, &file)) throw Error("Cannot hash file");
  return sha256_open_file_hex(file);
}

// The SHA-256 of what `file` holds from where it stands, and how many bytes
// that is.
std::string sha256_counted(platform::File& file, std::uint64_t* size) {
  // `size` is added to, not set, so callers start it at 0.
  Sha256Builder hash;
  std::vector<char> block(kFileBlock);
  for (;;) {
    std::size_t got = 0;
    if (!file.read(block.data(), block.size(), &got)) throw Error("Hash read failed");
    // A successful read of zero bytes is the end of the file; a short read merely continues the
    // loop.
    if (got == 0) break;
    hash.update(block.data(), got);
    *size += got;
  }
  return hash.finish_hex();
}

}  // namespace

std::string sha256_open_file_hex(platform::File& file) {
  std::uint64_t size = 0;
  return sha256_counted(file, &size);
}

// Reads from the current position: a handle already moved forward would count too few bytes and
// fail to match.
bool open_file_matches(platform::File& file, const nlohmann::json& entry) {
  std::uint64_t size = 0;
  const std::string digest = sha256_counted(file, &size);
  return size == read_unsigned(entry, "size") && digest == required_text(entry, "sha256");
}

Sha256Builder::Sha256Builder() {
  switch (sha256_.start()) {
    case platform::Sha256::Start::ok:
      return;
    case platform::Sha256::Start::provider_unavailable:
      throw Error("SHA256 provider unavailable");
    case platform::Sha256::Start::initialization_failed:
      throw Error("SHA256 initialization failed");
  }
}

void Sha256Builder::update(const void* data, std::size_t size) {
  // A length above 4294967295 raises before the platform call, so larger data must come in several
  // updates. sha256_hex passes its whole input at once and has the same limit.
  if (size > std::numeric_limits<std::uint32_t>::max() || !sha256_.update(data, size)) {
    throw Error("SHA256 update failed");
  }
}

std::string Sha256Builder::finish_hex() {
  platform::Sha256::Digest digest;
  if (!sha256_.finish(&digest)) throw Error("SHA256 finalization failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    // High half first: the byte 0xa7 becomes "a7".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Builder hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish_hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  inspect_installation_path(path);
  return sha256_inspected_file_hex(path);
}

std::string random_identifier() {
  unsigned char bytes[16];
  if (!platform::system_random(bytes, sizeof bytes)) throw Error("Random generator unavailable");
  // The length is passed explicitly because a random byte may be zero, which would end a C string
  // early. Of the 64 digits the first 32 are kept, 128 bits, as wide as the 16 random bytes.
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)).substr(0, 32);
}

bool file_matches_digest(const std::filesystem::path& path, const nlohmann::json& entry,
                         const std::function<std::string()>& digest_of_contents) {
  inspect_installation_path(path);
  // One query for the type and the size: the identity is that of a regular
  // file only (5 for anything else).
  platform::FileIdentity identity;
  if (!platform::file_identity(path, &identity)) {
    const std::uint32_t error = platform::last_error();
    // These errors mean that no regular file can be compared here, which is a plain mismatch.
    // Other errors raise, so that a failed query is not taken for a differing file.
    if (error == platform::kFileNotFound || error == platform::kPathNotFound || error == platform::kAccessDenied) {
      return false;
    }
    throw std::filesystem::filesystem_error("status", path, platform::system_error_code(error));
  }
  if (read_unsigned(entry, "size") != identity.size) return false;
  // Reached only when the sizes agree, so a callback that must be run to completion, as a hash on
  // another thread, may not be called at all.
  return required_text(entry, "sha256") == digest_of_contents();
}

bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry) {
  // The callback skips the path inspection because file_matches_digest has just made it.
  return file_matches_digest(path, entry, [&] { return sha256_inspected_file_hex(path); });
}

}  // namespace native_update
