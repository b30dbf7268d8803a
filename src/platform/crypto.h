// SHA-256 and the system's cryptographic random source.
// Windows: CNG (BCrypt). POSIX: OpenSSL libcrypto EVP and getrandom(2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace native_update::platform {

class Sha256 {
 public:
  enum class Start { ok, provider_unavailable, initialization_failed };
  using Digest = std::array<std::uint8_t, 32>;

  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Start start();
  // REQUIRES: start() returned ok. Fails on inputs the provider cannot take
  // in one call (over 4,294,967,295 bytes on Windows).
  bool update(const void* data, std::size_t size);
  // REQUIRES: start() returned ok; ends the hash.
  bool finish(Digest* digest);

 private:
  void release();
  [[maybe_unused]] void* provider_ = nullptr;  // Windows only: the algorithm provider
  void* state_ = nullptr;
};

// Fills `buffer` from the system-preferred cryptographic generator.
bool system_random(void* buffer, std::size_t size);

}  // namespace native_update::platform
