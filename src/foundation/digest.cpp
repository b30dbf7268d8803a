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
#include "platform/files.h"

namespace native_update {
namespace {

constexpr std::size_t kFileBlock = 65536;

// Owns one hash from start to finish; the provider is released on every path.
class Hash {
 public:
  Hash() {
    switch (sha256_.start()) {
      case platform::Sha256::Start::ok:
        return;
      case platform::Sha256::Start::provider_unavailable:
        throw Error("SHA256 provider unavailable");
      case platform::Sha256::Start::initialization_failed:
        throw Error("SHA256 initialization failed");
    }
  }

  void update(const void* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max() || !sha256_.update(data, size)) {
      throw Error("SHA256 update failed");
    }
  }

  std::string finish_hex() {
    platform::Sha256::Digest digest;
    if (!sha256_.finish(&digest)) throw Error("SHA256 finalization failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
  }

 private:
  platform::Sha256 sha256_;
};

// sha256_file_hex of a path the caller has just inspected.
std::string sha256_inspected_file_hex(const std::filesystem::path& path) {
  platform::File file;
  if (!platform::open_for_reading(path, &file)) throw Error("Cannot hash file");
  Hash hash;
  std::vector<char> block(kFileBlock);
  for (;;) {
    std::size_t got = 0;
    if (!file.read(block.data(), block.size(), &got)) throw Error("Hash read failed");
    if (got == 0) break;
    hash.update(block.data(), got);
  }
  return hash.finish_hex();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Hash hash;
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
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)).substr(0, 32);
}

namespace {

// file_matches, the digest of the contents coming from `digest_of_contents`.
template <typename DigestOfContents>
bool file_matches_digest(const std::filesystem::path& path, const nlohmann::json& entry,
                         DigestOfContents digest_of_contents) {
  namespace fs = std::filesystem;
  inspect_installation_path(path);
  if (!fs::is_regular_file(path_status(path))) return false;
  if (read_unsigned(entry, "size") != fs::file_size(path)) return false;
  return required_text(entry, "sha256") == digest_of_contents();
}

}  // namespace

bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry) {
  return file_matches_digest(path, entry, [&] { return sha256_inspected_file_hex(path); });
}

bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry, FollowingFileHash& hash) {
  return file_matches_digest(path, entry, [&] { return hash.finish(); });
}

FollowingFileHash::FollowingFileHash(std::filesystem::path path)
    : path_(std::move(path)), reader_([this] { follow(); }) {}

FollowingFileHash::~FollowingFileHash() {
  {
    const std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  changed_.notify_one();
  if (reader_.joinable()) reader_.join();
}

void FollowingFileHash::written(std::uint64_t bytes) noexcept {
  {
    const std::lock_guard lock(mutex_);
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
  reader_.join();
  if (failure_) std::rethrow_exception(failure_);
  return digest_;
}

void FollowingFileHash::follow() {
  try {
    Hash hash;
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
        changed_.wait(lock, [&] { return dropped_ || finished_; });
        continue;
      }
      // Up to what the writer reported; once it is done, to the end.
      for (;;) {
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
    failure_ = std::current_exception();
  }
}

}  // namespace native_update
