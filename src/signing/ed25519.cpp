/*
 * Checks one detached signature with libsodium, setting the library up on first use.
 */
#include "signing/ed25519.h"

#include <sodium.h>

#include <cassert>

#include "foundation/errors.h"

namespace native_update {

bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view public_key) {
  // The library reads fixed lengths from both pointers, and builds with NDEBUG drop this test, so
  // callers must guarantee the sizes themselves.
  assert(signature.size() == crypto_sign_BYTES && public_key.size() == crypto_sign_PUBLICKEYBYTES);
  // Initialised once per process; a failure is remembered, and later calls raise too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("Signature library unavailable");
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace native_update
