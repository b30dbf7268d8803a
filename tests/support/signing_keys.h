// Deterministic Ed25519 test keys (TEST KEYS ONLY: their seeds are public)
// and a signer of metadata envelopes over the canonical form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_update::testing {

struct TestKey {
  std::string label;       // the key's name in a root's key table
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes (seed and public key)

  std::string public_hex() const;
  // {keytype, scheme, keyval: {public}} as a root lists it.
  nlohmann::json root_entry() const;
  std::string sign(std::string_view message) const;  // 64 bytes
};

// The key made from the seed SHA-256("corvellium test key " + name); its
// label is `name`.
TestKey test_key(std::string_view name);

std::string to_hex(std::string_view bytes);

// {signed: content, signatures: [{keyid, sig}, ...]} signed by `keys` in order.
nlohmann::json sign_envelope(const nlohmann::json& content, const std::vector<TestKey>& keys);

// Root content: every role in `roles` trusts the keys given for it, with
// threshold 1 unless `thresholds` says otherwise.
struct RoleKeys {
  std::string role;
  std::vector<TestKey> keys;
  std::uint64_t threshold = 1;
};
nlohmann::json root_content(std::uint64_t version, const std::string& expires, const std::vector<RoleKeys>& roles);

// The test publisher's root (version 1, one key per role named "<role>-1"),
// signed by root-1. tests/data/publisher-root.json holds exactly its
// serialised form.
nlohmann::json test_publisher_root();

}  // namespace native_update::testing
