/*
 * Derives Ed25519 key pairs from seeds and signs JSON metadata with them through libsodium.
 * key_from_seed initialises the library and gives both key strings the sizes that sign and the key
 * entries rely on, so keys should come from it. sign_envelope signs the canonical form of the
 * content, and standard_key_id hashes the canonical form of the same entry that root_entry
 * publishes.
 */
#include "publishing/signing_key.h"

#include <sodium.h>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "platform/crypto.h"
#include "signing/canonical_json.h"

namespace native_update {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

nlohmann::json entry_of(const std::string& public_hex) {
  return {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", public_hex}}}};
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // The high half comes first, so byte 0x1f becomes "1f". Without the cast a char of 0x80 or
    // more could be negative and index outside the table.
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0x0f]);
  }
  return hex;
}

std::string SigningKey::public_hex() const { return to_hex(public_key); }

nlohmann::json SigningKey::root_entry() const { return entry_of(public_hex()); }

// libsodium takes no length for the secret key, so secret_key must hold crypto_sign_SECRETKEYBYTES
// bytes.
std::string SigningKey::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes_of(message), message.size(),
                       bytes_of(secret_key));
  return signature;
}

SigningKey key_from_seed(std::string_view seed, std::string label) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw Error("libsodium unavailable");
  // Checked before the derivation, which reads a fixed number of bytes from the seed.
  if (seed.size() != kSeedBytes) throw Error("Invalid signing key length");
  SigningKey key{std::move(label), std::string(crypto_sign_PUBLICKEYBYTES, '\0'),
                 std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()),
                           reinterpret_cast<unsigned char*>(key.secret_key.data()), bytes_of(seed));
  return key;
}

std::string random_seed() {
  std::string seed(kSeedBytes, '\0');
  if (!platform::system_random(seed.data(), seed.size())) throw Error("Cannot read the system random source");
  return seed;
}

std::string standard_key_id(std::string_view public_key) {
  return sha256_hex(canonical_json(entry_of(to_hex(public_key))));
}

nlohmann::json sign_envelope(const nlohmann::json& content, const std::vector<SigningKey>& keys) {
  // The signatures cover this canonical text and not the envelope as it is written out, so a
  // verifier has to canonicalise "signed" again. No keys give an empty "signatures" array.
  const std::string message = canonical_json(content);
  nlohmann::json signatures = nlohmann::json::array();
  for (const SigningKey& key : keys) signatures.push_back({{"keyid", key.label}, {"sig", to_hex(key.sign(message))}});
  return {{"signed", content}, {"signatures", signatures}};
}

}  // namespace native_update
