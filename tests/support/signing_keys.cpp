/*
 * Derives test keys from their names alone, so the publisher root built from them has the same
 * keys on every run.
 */
#include "support/signing_keys.h"

#include "foundation/digest.h"
#include "signing/metadata_fields.h"

namespace native_update::testing {

TestKey test_key(std::string_view name) {
  // The 64 hex digits decode to the 32 bytes of an Ed25519 seed.
  return key_from_seed(decode_hex_exact(sha256_hex("corvellium test key " + std::string(name)), 32), std::string(name));
}

nlohmann::json test_publisher_root() {
  std::vector<RoleKeys> roles;
  for (const char* role : kRoles) roles.push_back({role, {test_key(std::string(role) + "-1")}});
  return sign_envelope(root_content(1, "2999-12-31T23:59:59Z", roles), {test_key("root-1")});
}

}  // namespace native_update::testing
