/*
 * Sets up a new repository with its first signed root and the keys of every role. Options are
 * checked first, then keys are created and the root signed, and only then are the key rings saved
 * and the repository created under its lock. Root keys go to one ring and all others to a second,
 * in separate directories.
 */
#include "commands.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "command_inputs.h"
#include "foundation/errors.h"
#include "options.h"
#include "publishing/repository_documents.h"
#include "repository.h"
#include "repository_lock.h"
#include "signing/envelope.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

int init_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--root-keys", "--threshold", "--channels", "--expires"}, {});
  const fs::path path = options.positional(0, "repository directory");
  KeyRing online = KeyRing::empty(options.required("--keys"));
  KeyRing offline = KeyRing::empty(root_key_directory(options));
  Repository::check_new(path);
  for (const KeyRing* keys : {&online, &offline}) {
    // A directory that is absent or empty will do; anything in it stops the command, so new keys
    // never mix with old ones.
    if (fs::exists(keys->directory()) && !fs::is_empty(keys->directory())) {
      throw Error("Key directory is not empty: " + keys->directory().string());
    }
  }
  // Compares resolved paths, which works even when the directories do not exist yet and sees
  // through links and different spellings.
  if (fs::weakly_canonical(online.directory()) == fs::weakly_canonical(offline.directory())) {
    throw Error("Root keys need a directory of their own: " + offline.directory().string());
  }
  const auto thresholds = parse_role_numbers(options.all("--threshold"));
  for (const auto& [role, threshold] : thresholds) {
    // The loop over kRoles below would silently pass over a misspelt role, so it is refused here.
    if (std::find(std::begin(native_update::kRoles), std::end(native_update::kRoles), role) ==
        std::end(native_update::kRoles)) {
      throw Error("Unknown role: " + role);
    }
    if (threshold == 0 || threshold > 128) throw Error("Threshold must be 1 to 128: " + role);
  }
  Lifetimes lifetimes;
  if (options.has("--expires")) lifetimes.root = parse_lifetime(options.required("--expires"));
  const std::vector<std::string> channels = split(options.value_or("--channels", "stable,beta,win7"), ',');
  std::set<std::string> named;
  for (const std::string& channel : channels) {
    if (!named.insert(one_of("channel", channel, kClientChannels)).second) {
      throw Error("Channel given twice: " + channel);
    }
  }

  std::vector<native_update::RoleKeys> roles;
  for (const char* role : native_update::kRoles) {
    const auto given = thresholds.find(role);
    // The threshold is also the number of keys made: with 2 for root, two root keys are created
    // and both must sign. A role not given gets one key.
    const std::uint64_t threshold = given == thresholds.end() ? 1 : given->second;
    KeyRing& keys = std::string(role) == "root" ? offline : online;
    native_update::RoleKeys entry{role, {}, threshold};
    for (std::uint64_t i = 0; i < threshold; ++i) entry.keys.push_back(keys.create(role));
    roles.push_back(entry);
  }
  // Signs with the first entry's keys, so root must stay first in kRoles.
  const json root = native_update::sign_envelope(native_update::root_content(1, expires_in(lifetimes.root), roles),
                                                 roles.front().keys);
  // The lock file's directory has to exist before the lock can be taken.
  fs::create_directories(RepositoryLock::file(path).parent_path());
  const RepositoryLock lock(path);
  // Repeated under the lock, as another run may have created the repository since the first check.
  Repository::check_new(path);
  // Keys are saved before the repository that relies on them, so a failure in between leaves
  // unused keys, not a root whose keys are lost.
  std::vector<KeyFile> saved = offline.save_new();
  for (KeyFile& key : online.save_new()) saved.push_back(std::move(key));
  Repository::create(path, root, channels, online, lifetimes);
  std::cout << "Created " << path.string() << " with root version 1; ship metadata/" << channels.front()
            << "/1.root.json as the installation's trust/root.json\n"
            << "Root keys in " << offline.directory().string()
            << ": keep them offline; rotate-root alone needs them\n";
  for (const KeyFile& key : saved) {
    std::cout << "  " << key.role << " key " << key.key_id << ": " << key.path.string() << "\n";
  }
  return 0;
}

}  // namespace corvellium_publish
