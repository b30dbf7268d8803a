#include "support/signing_keys.h"

#include <sodium.h>

#include <stdexcept>

#include "foundation/digest.h"
#include "signing/canonical_json.h"
#include "signing/metadata_fields.h"

namespace native_update::testing {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0x0f]);
  }
  return hex;
}

std::string TestKey::public_hex() const { return to_hex(public_key); }

nlohmann::json TestKey::root_entry() const {
  return {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", public_hex()}}}};
}

std::string TestKey::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return signature;
}

TestKey test_key(std::string_view name) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  const std::string seed = decode_hex_exact(sha256_hex("corvellium test key " + std::string(name)), 32);
  TestKey key{std::string(name), std::string(crypto_sign_PUBLICKEYBYTES, '\0'),
              std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()),
                           reinterpret_cast<unsigned char*>(key.secret_key.data()),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return key;
}

nlohmann::json sign_envelope(const nlohmann::json& content, const std::vector<TestKey>& keys) {
  const std::string message = canonical_json(content);
  nlohmann::json signatures = nlohmann::json::array();
  for (const TestKey& key : keys) signatures.push_back({{"keyid", key.label}, {"sig", to_hex(key.sign(message))}});
  return {{"signed", content}, {"signatures", signatures}};
}

nlohmann::json root_content(std::uint64_t version, const std::string& expires, const std::vector<RoleKeys>& roles) {
  nlohmann::json keys = nlohmann::json::object();
  nlohmann::json role_table = nlohmann::json::object();
  for (const RoleKeys& role : roles) {
    nlohmann::json labels = nlohmann::json::array();
    for (const TestKey& key : role.keys) {
      keys[key.label] = key.root_entry();
      labels.push_back(key.label);
    }
    role_table[role.role] = {{"keyids", labels}, {"threshold", role.threshold}};
  }
  return {{"_type", "root"},         {"spec_version", "1.0.31"}, {"version", version},
          {"expires", expires},      {"consistent_snapshot", true}, {"keys", keys},
          {"roles", role_table}};
}

nlohmann::json test_publisher_root() {
  std::vector<RoleKeys> roles;
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    roles.push_back({role, {test_key(std::string(role) + "-1")}});
  }
  return sign_envelope(root_content(1, "2999-12-31T23:59:59Z", roles), {test_key("root-1")});
}

}  // namespace native_update::testing
