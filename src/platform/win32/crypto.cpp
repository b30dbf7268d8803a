/*
 * Computes SHA-256 digests and random bytes through the Windows bcrypt library. `start` opens the
 * provider and creates a hash, `update` feeds it, and `finish` writes the digest and frees both,
 * so the next hash needs another `start`. `update` and `finish` use the state without checking it
 * and may be called only after `start` returned ok.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace native_update::platform {
namespace {

// The hash works inside the `object` buffer, so the buffer has to live until the handle is
// destroyed.
struct HashState {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
};

}  // namespace

Sha256::~Sha256() { release(); }

// Destroys the hash before the provider it came from. Both members are nulled, so it may run
// again, or after a `start` that failed halfway.
void Sha256::release() {
  if (auto* state = static_cast<HashState*>(state_)) {
    if (state->hash != nullptr) BCryptDestroyHash(state->hash);
    delete state;
    state_ = nullptr;
  }
  if (provider_ != nullptr) {
    BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(provider_), 0);
    provider_ = nullptr;
  }
}

Sha256::Start Sha256::start() {
  release();
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return Start::provider_unavailable;
  }
  // Stored before the next step can fail, so that release closes it in that case too.
  provider_ = provider;
  DWORD object_length = 0;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                                        sizeof object_length, &written, 0))) {
    return Start::initialization_failed;
  }
  auto* state = new HashState;
  state_ = state;
  state->object.resize(object_length);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &state->hash, state->object.data(), object_length, nullptr, 0, 0))) {
    state->hash = nullptr;
    return Start::initialization_failed;
  }
  return Start::ok;
}

bool Sha256::update(const void* data, std::size_t size) {
  // The library takes a 32-bit count; a larger buffer is refused whole, and the caller has to
  // split it.
  if (size > std::numeric_limits<ULONG>::max()) return false;
  auto* state = static_cast<HashState*>(state_);
  return BCRYPT_SUCCESS(BCryptHashData(state->hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                                       static_cast<ULONG>(size), 0));
}

bool Sha256::finish(Digest* digest) {
  auto* state = static_cast<HashState*>(state_);
  const bool ok = BCRYPT_SUCCESS(BCryptFinishHash(state->hash, digest->data(), static_cast<ULONG>(digest->size()), 0));
  release();
  return ok;
}

bool system_random(void* buffer, std::size_t size) {
  auto* out = static_cast<PUCHAR>(buffer);
  while (size > 0) {
    // A 5 GiB request takes two rounds: 4294967295 bytes, then 1073741825.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // The bcrypt call reports by status and not by last error, so one is set for the caller.
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    out += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace native_update::platform
