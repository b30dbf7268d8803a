// The publisher's private keys: one file per key in a key directory, holding
// the 32-byte Ed25519 seed and nothing else, readable by its owner only
// (0600). Keys are found by the identifier of their public key, so file names
// are for people ("root-1.key"); a key is never printed or logged.
//
// Root keys live in a directory of their own, kept offline; the online
// directory holds the targets, snapshot and timestamp keys that the commands
// run from a timer need. A command holds only the keys of the roles it signs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publishing/signing_key.h"

namespace corvellium_publish {

// A key file and the identifier of its public key.
struct KeyFile {
  std::filesystem::path path;
  std::string key_id;
  std::string role;  // the role it was made for; empty when read back
};

// Where the root keys of the online key directory `keys` are kept unless
// named: beside it, its name followed by "-root".
std::filesystem::path default_root_key_directory(const std::filesystem::path& keys);

class KeyRing {
 public:
  // Reads every "*.key" file of `directory` (none when it is missing) and
  // keeps the keys that `root` (a signed root) lists for one of `roles`.
  // Raises, naming the file, when one is not a regular file, is readable or
  // writable by anyone but its owner, or does not hold exactly 32 bytes.
  // Warns on standard error about a root key found while loading online roles.
  static KeyRing load(const std::filesystem::path& directory, const nlohmann::json& root,
                      const std::vector<std::string>& roles);
  // An empty ring for `directory`, into which new keys are created.
  static KeyRing empty(const std::filesystem::path& directory);
  // Every "*.key" file of `directory` (none when it is missing), checked as
  // load() checks it, sorted by path.
  static std::vector<KeyFile> files(const std::filesystem::path& directory);

  // A new key of `role` from a random seed, held in memory (and counted by
  // signers()) until save_new() writes it.
  native_update::SigningKey create(const std::string& role);

  // Writes each key made by create() as "ROLE-N.key" (the first free N),
  // 0600, flushed, then flushes the directory, which is created 0700 when
  // missing. On failure the files this call made are removed. Returns the
  // files written.
  std::vector<KeyFile> save_new();

  // The keys of `role` in `root` (a signed root, or one whose signatures are
  // still empty) that this ring holds. Raises "Not enough signing keys for
  // ROLE" when fewer than its threshold.
  std::vector<native_update::SigningKey> signers(const nlohmann::json& root, const std::string& role) const;

  const std::filesystem::path& directory() const { return directory_; }

  // Makes save_new() write into `directory` instead, so that keys read from
  // where an older layout kept them stay there while new ones go where they
  // belong.
  void save_new_into(const std::filesystem::path& directory) { new_directory_ = directory; }
  // Where save_new() writes.
  const std::filesystem::path& new_key_directory() const { return new_directory_; }

 private:
  std::filesystem::path directory_, new_directory_;
  std::map<std::string, native_update::SigningKey> keys_;  // by key id
  struct NewKey {
    std::string role, seed;
  };
  std::vector<NewKey> new_;  // made by create(), not yet written
};

}  // namespace corvellium_publish
