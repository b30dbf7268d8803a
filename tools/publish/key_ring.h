// The publisher's private keys: one file per key in a key directory, holding
// the 32-byte Ed25519 seed and nothing else, readable by its owner only
// (0600). Keys are found by the identifier of their public key, so file names
// are for people ("root-1.key"); a key is never printed or logged.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publishing/signing_key.h"

namespace corvellium_publish {

class KeyRing {
 public:
  // Reads every "*.key" file of `directory`. Raises, naming the file, when one
  // is not a regular file, is readable or writable by anyone but its owner, or
  // does not hold exactly 32 bytes.
  static KeyRing load(const std::filesystem::path& directory);

  // Creates "ROLE-N.key" (the first free N) with a new random seed, 0600,
  // flushed before it is used; the directory is created 0700 when missing.
  native_update::SigningKey generate(const std::string& role);

  // The keys of `role` in `root` (a signed root) that this ring holds.
  // Raises "Not enough signing keys for ROLE" when fewer than its threshold.
  std::vector<native_update::SigningKey> signers(const nlohmann::json& root, const std::string& role) const;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::map<std::string, native_update::SigningKey> keys_;  // by key id
};

}  // namespace corvellium_publish
