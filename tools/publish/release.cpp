/*
 * Publishes a directory of files as a release on one channel. The command builds a manifest from
 * the options and the file list, checks it against what the channel already serves, then reads the
 * files for their digests and checks again. A manifest with a compatibility document is layered
 * and joins the catalog of its track; otherwise it becomes the channel's single target. The new
 * objects are committed only after the last check, then the channel is published, and the release
 * record is written at the end.
 */
#include "commands.h"

#include <algorithm>
#include <iostream>

#include "client_checks.h"
#include "command_inputs.h"
#include "delta_patches.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "layered/release_hashes.h"
#include "options.h"
#include "publishing/repository_documents.h"
#include "release_directory.h"
#include "repository_lock.h"
#include "served_documents.h"
#include "signing/delta_document.h"
#include "writable_repository.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

// The delta document as installations will check it, and small enough for
// them to fetch.
json checked_delta_document(const std::string& release_id, const json& patches) {
  // Built and checked in full before publication starts, so a document that is too large stops the
  // release while the channel is unchanged.
  json delta = native_update::delta_document(release_id, patches);
  native_update::check_delta_document(delta);
  if (native_update::serialise_json(delta).size() > native_update::kJsonLimit) {
    throw Error("Delta document over 8 MiB: " + std::to_string(patches.size()) +
                " patches; name fewer --delta-from releases");
  }
  return delta;
}

}  // namespace

int release_command(const Arguments& arguments) {
  const Options options(arguments,
                        {"--keys", "--channel", "--platform", "--from", "--release-id", "--version", "--sequence",
                         "--data-epoch", "--kind", "--notes", "--compatibility", "--source-releases", "--min-updater",
                         "--delta-from"},
                        {});
  const fs::path path = options.positional(0, "repository directory");
  // Taken before the repository is read and kept until the command returns, so the state checked
  // below is the state published onto.
  const RepositoryLock lock(path);
  Repository repository = writable_repository(path, lock);
  const KeyRing keys = online_keys(options, repository.root());
  const Lifetimes lifetimes;
  // The returned keys are not used: the call raises when a role is short of its threshold, before
  // any file is read.
  for (const std::string& role : kOnlineRoles) keys.signers(repository.root(), role);
  const std::string channel = repository_channel(repository, options);
  repository.follow_root(keys);

  json manifest = {{"schema_version", 1},
                   {"platform", options.value_or("--platform", "windows-x64")},
                   {"channel", channel},
                   {"release_id", options.required("--release-id")},
                   {"version", options.required("--version")},
                   {"sequence", options.unsigned_value("--sequence")},
                   {"data_epoch", options.required("--data-epoch")}};
  if (options.has("--kind")) manifest["kind"] = options.required("--kind");
  if (options.has("--notes")) manifest["notes"] = read_text(options.required("--notes"));
  if (options.has("--min-updater")) manifest["min_updater"] = options.unsigned_value("--min-updater");
  if (options.has("--compatibility")) manifest["compatibility"] = read_document(options.required("--compatibility"));
  if (options.has("--source-releases")) {
    manifest["source_releases"] = read_document(options.required("--source-releases"));
  }
  const std::vector<ReleaseFile> files = list_release_files(options.required("--from"));
  manifest["files"] = json::array();
  for (const ReleaseFile& file : files) {
    // The real digests need the files' contents, so 64 zeros fill the field, the length of a
    // SHA-256 in hexadecimal. This lets the manifest be validated before the slow reading.
    manifest["files"].push_back(native_update::file_entry(file.path, file.size, std::string(64, '0')));
  }
  validate_release(manifest, manifest["platform"], channel);
  // The digests are of fixed length, so the size is already the final one.
  check_document_size(manifest, "The release manifest");

  const std::string release_id = manifest["release_id"];
  const std::uint64_t sequence = manifest["sequence"];
  // Two independent properties: a release can be layered, a bridge, both or neither, and the
  // checks below combine them.
  const bool layered = manifest.contains("compatibility");
  const bool bridge = is_bridge(manifest);
  if (bridge && !manifest.contains("source_releases")) {
    throw Error("A bridge release needs --source-releases, the releases it replaces");
  }
  if (channel == "beta" && !layered && !bridge && repository.serves_catalogs()) {
    throw Error("Classic beta holds the bridge entry of layered installations: only updater_bridge releases go there");
  }
  const std::string track = layered ? native_update::required_text(manifest["compatibility"], "track") : "";
  if (layered) known_track(track);
  if (layered) require_bridge_entry(repository);
  json candidates = layered ? catalog_candidates(repository, repository.track_base(track), channel) : json::array();
  // Stays 0 when the channel has no release yet, so the lowest sequence accepted is 1.
  std::uint64_t last = 0;
  for (const json& candidate : candidates) {
    if (candidate.at("release_id") == release_id) throw Error("Release already in the catalog: " + release_id);
    // Takes the highest sequence, not that of the last entry: with 9 and 7 in the catalog, 9 is
    // refused and 10 accepted.
    last = std::max<std::uint64_t>(last, native_update::read_unsigned(candidate, "sequence"));
  }
  // A classic channel serves one release, so its sequence alone is the one to exceed.
  if (!layered) {
    const json current = current_target(repository, repository.path(), channel, kReleaseName);
    if (!current.is_null()) last = native_update::read_unsigned(current, "sequence");
  }
  if (sequence <= last) {
    throw Error("Sequence " + std::to_string(sequence) + " is not above the channel's last one, " +
                std::to_string(last));
  }
  if (bridge) {
    if (channel == "beta" && !layered) check_bridge_entry(manifest, manifest["platform"]);
    const AnchorInstallation installation(repository.anchor());
    check_bridge_component(installation.root(), options.required("--from"), manifest["source_releases"]);
  }
  // Checked before the files are read, and again with their digests.
  if (layered) {
    // Stores a copy of the manifest, so digests filled in later do not reach it; the entry is
    // replaced before the final catalog is made.
    candidates.push_back(manifest);
    checked_catalog(track, channel, manifest["platform"], candidates);
  }

  IncomingObjects objects(repository.path());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // `files` and manifest["files"] were filled in the same order, so one index names the same
    // file in both.
    manifest["files"][i]["sha256"] = objects.add(files[i].source, files[i].size);
  }
  validate_release(manifest, manifest["platform"], channel);
  std::vector<fs::path> earlier;
  for (const std::string& directory : options.all("--delta-from")) earlier.emplace_back(directory);
  // Stays null when no earlier release is named or no patch results, and is handed to the
  // publishing call in that state.
  json delta = nullptr;
  if (!earlier.empty()) {
    const json patches = make_delta_patches(files, manifest["files"], earlier, objects, repository.path());
    if (!patches.empty()) delta = checked_delta_document(release_id, patches);
  }
  json catalog;
  if (layered) {
    // Puts the manifest with real digests over the copy that held zeros; the catalog checked next
    // is the one published.
    candidates.back() = manifest;
    catalog = checked_catalog(track, channel, manifest["platform"], candidates);
  }
  const std::string recorded = repository.recorded_release_id(release_id);
  // A record found under another spelling is refused: with "App-1" published, "app-1" stops here.
  if (!recorded.empty() && recorded != release_id) {
    throw Error("Release id differs only in letter case from the published " + recorded + ": " + release_id);
  }
  const fs::path record = repository.release_record(release_id);
  // An id already on record is accepted if its content hashes the same, so a release can be
  // repeated but not altered. The record is read only when one was found.
  if (!recorded.empty() &&
      native_update::release_hash(native_update::read_json_file(record)) != native_update::release_hash(manifest)) {
    throw Error("Release id already published with other content: " + release_id);
  }

  // Comes before publishing, so that the files are in place before a signed document names them.
  objects.commit();
  if (layered) {
    publish_catalog(repository, track, channel, catalog, keys, lifetimes, &delta);
  } else {
    publish_target(repository, repository.path(), channel, kReleaseName, manifest, keys, lifetimes, &delta);
  }
  // Last, so that a release stopped before its channel moved burns no id.
  if (!fs::exists(record)) native_update::write_json_file(record, manifest);
  // A record that already existed was left as it is, having matched this manifest by hash.
  std::cout << "Published " << release_id << " (" << count_of(files.size(), "file") << ") on " << channel
            << (layered ? " in the " + track + " catalog" : "") << "\n";
  return 0;
}

}  // namespace corvellium_publish
