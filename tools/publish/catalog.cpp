/*
 * Edits the candidates of one track and channel and publishes the resulting catalog. Under the
 * repository lock it reads the candidates served now, applies removals, withdrawals and additions
 * to a copy in memory, and has the whole new catalog checked before publishing it. Additions come
 * from stored release records, so a release must have been published before it can be added.
 */
#include "commands.h"

#include <iostream>

#include "command_inputs.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "options.h"
#include "repository_lock.h"
#include "served_documents.h"
#include "writable_repository.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

int catalog_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--track", "--channel", "--platform", "--add", "--withdraw", "--remove"},
                        {});
  const fs::path path = options.positional(0, "repository directory");
  // Declared before the repository, so the lock is taken before any state is read and outlives the
  // repository object.
  const RepositoryLock lock(path);
  Repository repository = writable_repository(path, lock);
  const KeyRing keys = online_keys(options, repository.root());
  const std::string track = options.required("--track");
  const std::string channel = repository_channel(repository, options);
  known_track(track);
  require_bridge_entry(repository);
  repository.follow_root(keys);
  json candidates = catalog_candidates(repository, repository.track_base(track), channel);
  // The index is looked up anew for each id, because an erase shifts the later ones: after the
  // first of three candidates goes, the third is at index 1.
  const auto position = [&](const std::string& release_id) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].at("release_id") == release_id) return i;
    }
    throw Error("Release not in the catalog: " + release_id);
  };
  // Removals run first, so --remove and --add of one id replace its entry with the stored record,
  // while --remove and --withdraw of one id raise.
  for (const std::string& release_id : options.all("--remove")) candidates.erase(position(release_id));
  for (const std::string& release_id : options.all("--withdraw")) candidates[position(release_id)]["withdrawn"] = true;
  for (const std::string& release_id : options.all("--add")) {
    const fs::path record = repository.release_record(release_id);
    if (!fs::exists(record)) throw Error("Release never published: " + release_id);
    json candidate = native_update::read_json_file(record);
    // A promotion keeps the release hash, which leaves out both members, so
    // installations that pinned the Beta accept it.
    if (candidate.value("channel", "") != "stable" && channel == "stable" && candidate.contains("compatibility") &&
        candidate["compatibility"].is_object()) {
      candidate["compatibility"].erase("requires_beta");
    }
    candidate["channel"] = channel;
    // The list includes what this run has already added, so an id given twice to --add raises too.
    for (const json& existing : candidates) {
      if (existing.at("release_id") == release_id) throw Error("Release already in the catalog: " + release_id);
    }
    candidates.push_back(candidate);
  }
  const json catalog = checked_catalog(track, channel, options.value_or("--platform", "windows-x64"), candidates);
  publish_catalog(repository, track, channel, catalog, keys, Lifetimes{});
  std::cout << "Catalog " << track << "/" << channel << " published; candidates: " << candidates.size() << "\n";
  return 0;
}

}  // namespace corvellium_publish
