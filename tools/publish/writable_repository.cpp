#include "writable_repository.h"

#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "release_directory.h"
#include "served_documents.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using nlohmann::json;

Repository writable_repository(const fs::path& path, const RepositoryLock& /*held*/) {
  Repository repository(path);
  repository.complete_roots();
  // A release stopped between its channel and its record: the channel
  // serves it, so it is published.
  for (const auto& [base, channel] : repository.channels()) {
    json served = catalog_candidates(repository, base, channel);
    const json release = current_target(repository, base, channel, kReleaseName);
    if (!release.is_null()) served.push_back(release);
    for (const json& manifest : served) {
      const fs::path record = repository.release_record(native_update::required_text(manifest, "release_id"));
      if (!fs::exists(record)) native_update::write_json_file(record, manifest);
    }
  }
  IncomingObjects::remove_leftovers(path);
  return repository;
}

}  // namespace corvellium_publish
