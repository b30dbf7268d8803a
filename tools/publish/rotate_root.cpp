/*
 * Builds the next root document from the current one, signs it and signs the channels again under
 * it. Removals, thresholds and additions are applied in that order to a JSON copy, and the signed
 * result is checked in memory against both the old root and itself. Only then are the new keys
 * saved, the root added and the channels refreshed, so a refused request throws before the new
 * root is published.
 */
#include "commands.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "command_inputs.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "options.h"
#include "repository_lock.h"
#include "signing/envelope.h"
#include "writable_repository.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

int rotate_root_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--root-keys", "--add-key", "--remove-key", "--threshold", "--expires"},
                        {});
  const fs::path path = options.positional(0, "repository directory");
  const RepositoryLock lock(path);
  Repository repository = writable_repository(path, lock);
  const json old_root = repository.root();
  KeyRing online = online_keys(options, old_root);
  const fs::path root_keys = root_key_directory(options);
  KeyRing offline = KeyRing::load(root_keys, old_root, {"root"});
  if (!options.has("--root-keys") && !fs::exists(root_keys)) {
    // Repositories made before the root keys had a directory of their own.
    std::cerr << "warning: " << root_keys.string() << " does not exist; the root keys are read from "
              << options.required("--keys") << ", new ones are made in " << root_keys.string()
              << " (move the others there too)\n";
    offline = KeyRing::load(options.required("--keys"), old_root, {"root"});
    offline.save_new_into(root_keys);
  }
  json content = old_root["signed"];
  content["version"] = repository.root_version() + 1;
  content["expires"] = expires_in(parse_lifetime(options.value_or("--expires", "365d")));
  json& roles = content["roles"];

  const json anchor = repository.anchor();
  const json& anchor_targets = anchor["signed"].at("roles").at("targets").at("keyids");
  // An id is taken out of every role that lists it. One that no role lists stops the command, and
  // so would a repeat of an id in this list, as the first pass has already removed it.
  for (const std::string& key_id : options.all("--remove-key")) {
    bool found = false;
    for (auto& [role, entry] : roles.items()) {
      json kept = json::array();
      for (const json& id : entry["keyids"]) {
        if (id == key_id) {
          found = true;
        } else {
          kept.push_back(id);
        }
      }
      entry["keyids"] = kept;
    }
    if (!found) {
      throw Error("Key not in the root: " + key_id + "\nThe key ids of root version " +
                  std::to_string(repository.root_version()) + " and their files: corvellium-publish keys " +
                  repository.path().string() + " --keys " + options.required("--keys"));
    }
    if (std::find(anchor_targets.begin(), anchor_targets.end(), json(key_id)) != anchor_targets.end()) {
      std::cerr << "warning: installations check bridge policies against root version 1, which lists " << key_id
                << " for targets; keep its key file to sign bridge policies for them\n";
    }
  }
  for (const auto& [role, threshold] : parse_role_numbers(options.all("--threshold"))) {
    if (!roles.contains(role)) throw Error("Unknown role: " + role);
    roles[role]["threshold"] = threshold;
  }
  const std::vector<std::string> additions = options.all("--add-key");
  // Checked before any key is created: roles[role] in the later loop would add an unknown role to
  // the root instead of failing.
  for (const std::string& role : additions) {
    if (!roles.contains(role)) throw Error("Unknown role: " + role);
  }
  // Every role is checked, changed or not, against the keys it will have after the additions. A
  // role of 2 keys that loses 1 and gains 1 has 1 + 1 = 2, so threshold 2 passes and 3 throws;
  // without the addition, threshold 2 throws as well.
  for (auto& [role, entry] : roles.items()) {
    const std::uint64_t keys_after =
        entry["keyids"].size() + static_cast<std::uint64_t>(std::count(additions.begin(), additions.end(), role));
    const std::uint64_t threshold = native_update::read_unsigned(entry, "threshold");
    if (threshold == 0 || threshold > keys_after) {
      throw Error("Threshold of " + role + " must be 1 to its " + std::to_string(keys_after) + " keys");
    }
  }
  // Taken from the old root before it is replaced: the new root needs enough signatures by these
  // keys to pass the check against old_root below, even by keys it no longer lists.
  std::vector<native_update::SigningKey> signers = offline.signers(old_root, "root");

  // A role named twice gets two keys, which agrees with the std::count above.
  for (const std::string& role : additions) {
    const native_update::SigningKey key = (role == "root" ? offline : online).create(role);
    content["keys"][key.label] = key.root_entry();
    roles[role]["keyids"].push_back(key.label);
  }
  std::set<std::string> used;
  for (const auto& [role, entry] : roles.items()) {
    for (const json& id : entry["keyids"]) used.insert(id.get<std::string>());
  }
  // Drops the entries of keys that no role lists any more. erase returns the next iterator, so the
  // loop header does not advance.
  for (auto it = content["keys"].begin(); it != content["keys"].end();) {
    it = used.count(it.key()) != 0 ? std::next(it) : content["keys"].erase(it);
  }
  const json unsigned_root = {{"signed", content}, {"signatures", json::array()}};
  // Old and new signers are merged by label, so a key in both root roles signs once: old keys A
  // and B with new keys B and C give A, B, C.
  for (const native_update::SigningKey& key : offline.signers(unsigned_root, "root")) {
    if (std::none_of(signers.begin(), signers.end(), [&](const auto& s) { return s.label == key.label; })) {
      signers.push_back(key);
    }
  }
  const json root = native_update::sign_envelope(content, signers);
  native_update::check_signed_envelope(root, "root", true);
  native_update::verify_role_signatures(root, old_root, "root");
  native_update::verify_role_signatures(root, root, "root");
  // Every channel is signed again under the new root: a signer missing now
  // would leave a root published whose channels cannot follow it.
  for (const std::string& role : kOnlineRoles) online.signers(root, role);

  // Key files are written before the root that names them. A stop in between leaves unused key
  // files, not a published root whose new keys are lost.
  std::vector<KeyFile> saved = offline.save_new();
  for (KeyFile& key : online.save_new()) saved.push_back(std::move(key));
  for (const KeyFile& key : saved) {
    std::cout << "New " << key.role << " key " << key.key_id << ": " << key.path.string() << "\n";
  }
  repository.add_root(root);
  for (const auto& [base, channel] : repository.channels()) repository.refresh(base, channel, online, Lifetimes{}, 0);
  std::cout << "Root version " << repository.root_version() << " published to "
            << count_of(repository.channels().size(), "channel") << "\n";
  return 0;
}

}  // namespace corvellium_publish
