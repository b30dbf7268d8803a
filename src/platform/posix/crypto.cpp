/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and fills buffers with random bytes
 * from the kernel. A digest's context lives in state_ from start, through any number of updates,
 * to finish, which frees it; another digest needs another start.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/posix/posix_error.h"

namespace native_update::platform {

Sha256::~Sha256() { release(); }

void Sha256::release() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
  // Cleared so that a second release, such as the destructor's after finish, frees null, which
  // OpenSSL ignores.
  state_ = nullptr;
}

namespace {

// Fetched once: finding the implementation again for every digest takes a
// lock that the threads hashing files at once would queue on.
const EVP_MD* sha256_implementation() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Start Sha256::start() {
  release();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return Start::provider_unavailable;
  // Stored before the initialization, so that a context whose initialization fails is still freed
  // by release.
  state_ = context;
  if (EVP_DigestInit_ex(context, sha256_implementation(), nullptr) != 1) return Start::initialization_failed;
  return Start::ok;
}

bool Sha256::update(const void* data, std::size_t size) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) == 1;
}

bool Sha256::finish(Digest* digest) {
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest->data(), &length) == 1 &&
                  length == digest->size();
  release();
  return ok;
}

bool system_random(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  // getrandom may return fewer bytes than asked: if 300 are wanted and 256 come, the next round
  // asks for the remaining 44.
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::fail(errno);
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace native_update::platform
