// Ed25519 signing keys and the signer of metadata envelopes: the one place
// that produces signatures, shared by the publisher and the test repositories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_update {

struct SigningKey {
  std::string label;       // the key's name in a root's key table
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes (seed and public key)

  std::string public_hex() const;
  // {keytype, scheme, keyval: {public}} as a root lists it.
  nlohmann::json root_entry() const;
  std::string sign(std::string_view message) const;  // 64 bytes
};

inline constexpr std::size_t kSeedBytes = 32;

// The key pair of a 32-byte seed, listed under `label`.
SigningKey key_from_seed(std::string_view seed, std::string label);

// 32 bytes from the system's cryptographic generator.
std::string random_seed();

// The lower-case hexadecimal SHA-256 of the canonical form of the key's root
// entry: the identifier other TUF implementations compute for a key. The
// client itself treats labels as opaque names.
std::string standard_key_id(std::string_view public_key);

std::string to_hex(std::string_view bytes);

// {signed: content, signatures: [{keyid, sig}, ...]} signed by `keys` in order.
nlohmann::json sign_envelope(const nlohmann::json& content, const std::vector<SigningKey>& keys);

}  // namespace native_update
