/*
 * Reads and replaces the documents a channel serves by way of its target map, which ties a target
 * name to an entry with the document's digest. Reading looks up the name and follows the digest to
 * the file; writing stores the document, puts its entry into a copy of the map and publishes the
 * whole map. Catalogs are built and checked in one function and published by another that does not
 * repeat the checks, so callers need both, in that order.
 */
#include "served_documents.h"

#include "client_checks.h"
#include "command_inputs.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "publishing/repository_documents.h"
#include "signing/delta_document.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxCandidates = 128;
const char* const kBridgeKind = "updater_bridge";

}  // namespace

json current_target(const Repository& repository, const fs::path& base, const std::string& channel,
                    const std::string& name) {
  const json targets = repository.read_channel(base, channel).target_map();
  const std::string key = native_update::target_name(channel, name);
  if (!targets.contains(key)) return nullptr;
  const std::string digest = targets[key].at("hashes").at("sha256").get<std::string>();
  return native_update::read_json_file(base / native_update::target_file(channel, digest, name));
}

json catalog_candidates(const Repository& repository, const fs::path& base, const std::string& channel) {
  const json catalog = current_target(repository, base, channel, kCatalogName);
  return catalog.is_null() ? json::array() : catalog.at("candidates");
}

void publish_target(Repository& repository, const fs::path& base, const std::string& channel,
                    const std::string& name, const json& document, const KeyRing& keys, const Lifetimes& lifetimes,
                    const json* delta) {
  json targets = repository.read_channel(base, channel).target_map();
  targets[native_update::target_name(channel, name)] = repository.put_target(base, channel, name, document);
  // Three cases: a null pointer leaves the delta entry as it is, a pointer to a JSON null erases
  // it, and a pointer to anything else replaces it.
  if (delta != nullptr) {
    const std::string key = native_update::target_name(channel, native_update::kDeltaDocumentName);
    if (delta->is_null()) {
      targets.erase(key);
    } else {
      targets[key] = repository.put_target(base, channel, native_update::kDeltaDocumentName, *delta);
    }
  }
  // The document and the delta change go out in one map, so no publish carries the one without the
  // other.
  repository.publish(base, channel, targets, keys, lifetimes);
}

bool is_bridge(const json& release) {
  // The is_object test accepts the null that current_target returns for a target not served, which
  // counts as no bridge.
  return release.is_object() && native_update::optional_text(release, "kind") == kBridgeKind;
}

void require_bridge_entry(const Repository& repository) {
  if (!is_bridge(current_target(repository, repository.path(), "beta", kReleaseName))) {
    throw Error(
        "Layered origin without a bridge entry on classic beta\n"
        "Layered installations read classic beta as their bridge entry: publish an updater_bridge release there "
        "(release --channel beta --kind updater_bridge) before the first catalog");
  }
}

json checked_catalog(const std::string& track, const std::string& channel, const std::string& platform,
                     const json& candidates) {
  known_track(track);
  if (candidates.size() > kMaxCandidates) throw Error("A catalog holds at most 128 candidates");
  for (const json& candidate : candidates) {
    // contains has to come first: operator[] on a const json must not be given a missing key.
    if (!candidate.contains("compatibility") || !candidate["compatibility"].is_object()) {
      throw Error("Catalog candidate without compatibility: " + candidate.value("release_id", ""));
    }
  }
  json catalog = native_update::catalog_document(track, channel, platform, candidates);
  check_catalog(catalog, track, channel);
  // Measured on the finished catalog, so the fields around the candidates count too.
  check_document_size(catalog, kCatalogName);
  return catalog;
}

void publish_catalog(Repository& repository, const std::string& track, const std::string& channel,
                     const json& catalog, const KeyRing& keys, const Lifetimes& lifetimes,
                     const json* delta) {
  publish_target(repository, repository.track_base(track), channel, kCatalogName, catalog, keys, lifetimes, delta);
}

}  // namespace corvellium_publish
