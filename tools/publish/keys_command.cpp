// keys: which key file holds which key of the newest root, so that a key id
// for rotate-root --remove-key can be found without reading key files.
#include <iostream>
#include <map>
#include <set>

#include "commands.h"
#include "key_ring.h"
#include "options.h"
#include "repository.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using nlohmann::json;

// Turns the key files into a map from id to paths, then walks the root's roles against it and ends
// with the ids no role claimed. A key id without a file is reported in the listing and does not
// change the exit code.
int keys_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--root-keys"}, {});
  const Repository repository(options.positional(0, "repository directory"));
  const fs::path online = options.required("--keys");
  const fs::path offline = options.has("--root-keys") ? fs::path(options.required("--root-keys"))
                                                      : default_root_key_directory(online);
  // A list of paths for each id, because copies of one key in several files share the same id.
  std::map<std::string, std::vector<fs::path>> files;  // by key id
  for (const fs::path& directory : {offline, online}) {
    // files() raises on a malformed key file, so such a file ends the command before any of the
    // listing is printed.
    for (const KeyFile& key : KeyRing::files(directory)) files[key.key_id].push_back(key.path);
  }
  const json& roles = repository.root()["signed"].at("roles");
  std::cout << "Keys of root version " << repository.root_version() << ":\n";
  std::set<std::string> listed;
  for (const char* role : {"root", "targets", "snapshot", "timestamp"}) {
    if (!roles.contains(role)) continue;
    const json& entry = roles[role];
    std::cout << role << " (threshold " << entry.at("threshold").dump() << "):\n";
    for (const json& id : entry.at("keyids")) {
      const std::string key_id = id.get<std::string>();
      // Recorded whether or not a file is found. A key used by two roles is printed under both but
      // is held once in this set.
      listed.insert(key_id);
      const auto found = files.find(key_id);
      if (found == files.end()) {
        std::cout << "  " << key_id << ": no key file in " << online.string() << " or " << offline.string() << "\n";
        continue;
      }
      for (const fs::path& path : found->second) std::cout << "  " << key_id << ": " << path.string() << "\n";
    }
  }
  // What remains are files whose key none of the four roles lists, such as a key whose id was
  // removed by a rotation.
  for (const auto& [key_id, paths] : files) {
    if (listed.count(key_id) != 0) continue;
    for (const fs::path& path : paths) {
      std::cout << "not in the root: " << key_id << ": " << path.string() << "\n";
    }
  }
  return 0;
}

}  // namespace corvellium_publish
