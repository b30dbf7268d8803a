// A signed update repository built from the deterministic test keys and
// served by the test server, in the layout the update server keeps:
// metadata/CHANNEL/{N.root,timestamp,V.snapshot,V.targets}.json,
// targets/CHANNEL/HASH.NAME and objects/HASH. Version 1 of the root is the
// test publisher's root, the anchor of every test installation.
//
// Also the documents of the layered line: release documents with
// `compatibility`, per-track and per-channel catalogs below an origin
// (ORIGIN/v2/TRACK/), the origin's bridge entry, and bridge components with
// their signed policy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/signing_keys.h"

namespace native_update::testing {

// One file of a release or a component directory.
struct ReleaseFile {
  std::string path;  // relative, "/"-separated
  std::string bytes;
};
using ReleaseFiles = std::vector<ReleaseFile>;

struct RootRotation {
  bool new_root_key = true;       // root-(N+1) replaces the previous root key
  bool new_timestamp_key = false; // timestamp-(N+1) replaces the timestamp key
  bool signed_by_previous = true; // the previous root keys sign too
  bool signed_by_new = true;      // the new root keys sign
  std::function<void(nlohmann::json& content)> change{};  // applied before signing
};

// Changes applied to the content of each role before it is signed; the
// descriptions that name a document are computed after its change.
struct PublishTweaks {
  std::function<void(nlohmann::json&)> timestamp{}, snapshot{}, targets{}, target_entry{}, snapshot_description{};
  std::vector<TestKey> targets_signers{};  // instead of the current targets keys when not empty
};

class TestRepository {
 public:
  using Rotation = RootRotation;
  using Tweaks = PublishTweaks;

  // Serves below "/" + prefix of `server`.
  TestRepository(TestHttpServer& server, std::string channel = "stable", std::string prefix = "repo/");

  std::string url() const;  // the server URL an installation names
  const nlohmann::json& root() const { return root_; }
  std::uint64_t root_version() const;

  // Publishes root version N+1 as metadata/CHANNEL/(N+1).root.json.
  void rotate_root(const Rotation& rotation);
  void rotate_root() { rotate_root(Rotation{}); }

  // Publishes `target` as CHANNEL/NAME with targets, snapshot and timestamp
  // metadata of the given versions.
  void publish(const nlohmann::json& target, const std::string& name, std::uint64_t timestamp_version,
               std::uint64_t snapshot_version, std::uint64_t targets_version, const Tweaks& tweaks = {});
  void publish_release(const nlohmann::json& manifest, std::uint64_t version, const Tweaks& tweaks = {}) {
    publish(manifest, "release.json", version, version, version, tweaks);
  }
  // publish_release with `delta` beside the manifest as CHANNEL/delta.json.
  void publish_release_with_delta(const nlohmann::json& manifest, const nlohmann::json& delta, std::uint64_t version,
                                  const Tweaks& tweaks = {});
  void publish_catalog(const nlohmann::json& catalog, std::uint64_t version, const Tweaks& tweaks = {}) {
    publish(catalog, "catalog.json", version, version, version, tweaks);
  }

  // {signed: content, signatures} signed with the current keys of `role`.
  nlohmann::json sign(const std::string& role, const nlohmann::json& content) const;
  // Serves raw bytes at prefix + path.
  void put(const std::string& path, const std::string& bytes);
  void put_json(const std::string& path, const nlohmann::json& document);
  // Serves each file's bytes at objects/<sha256>.
  void put_objects(const ReleaseFiles& files);

 private:
  TestHttpServer& server_;
  std::string channel_;
  std::string prefix_;
  nlohmann::json root_;
  std::map<std::string, std::vector<TestKey>> keys_;  // current keys by role
};

inline constexpr const char* kFarFuture = "2999-01-01T00:00:00Z";

// {path, size, sha256} of each file, in order.
nlohmann::json file_entries(const ReleaseFiles& files);

// A patch from `source` to `target` of the file at `path`: its entry in a
// delta document and its bytes (served at objects/<sha256 of the bytes>).
struct TestPatch {
  nlohmann::json entry;
  std::string bytes;
};
TestPatch test_patch(const std::string& path, const std::string& source, const std::string& target);

// Writes each file below `directory`.
void write_files(const std::filesystem::path& directory, const ReleaseFiles& files);

// The probe entry points gui.exe and CorvelliumCli.exe, the four launcher
// release paths and a data file, each naming `release_id` in its bytes.
ReleaseFiles application_files(const std::string& release_id);

// A release manifest of application_files(release_id) for windows-x64, data
// epoch "e1", version 2.5.<sequence>.
nlohmann::json release_document(const std::string& release_id, std::uint64_t sequence,
                                const std::string& channel = "stable");

// A layered release on `track`: release_document plus `compatibility` =
// {track, source_tracks: [track], migration_required: false, target_schema,
// min_schema and max_schema all `schema`}, eligible for an installation on
// `track` whose database has `schema`.
nlohmann::json layered_release(const std::string& release_id, std::uint64_t sequence, const std::string& channel,
                               const std::string& track, std::int64_t schema = 17);

// {schema_version 2, track, channel, platform windows-x64, candidates}.
nlohmann::json catalog_document(const std::string& track, const std::string& channel,
                                const nlohmann::json& candidates);

// A bridge component directory: the inventory files and the signed policy.
struct BridgeComponent {
  std::string bridge_id;
  ReleaseFiles files;     // the inventory, without the policy itself
  nlohmann::json policy;  // the signed bridge-policy.json

  const nlohmann::json& bridge() const { return policy["signed"]["bridge"]; }
  // Writes the files and bridge-policy.json below `directory`.
  void write(const std::filesystem::path& directory) const;
  // The component as its origin publishes it (beta/release.json): a release
  // document of the kind "updater_bridge" whose files are the inventory and
  // the policy, replacing the releases in `source_releases`.
  nlohmann::json release(std::uint64_t sequence, const nlohmann::json& source_releases) const;
};

// {manifest, track, schema}: a source entry of a bridge policy.
nlohmann::json bridge_source(const nlohmann::json& manifest, const std::string& track, std::int64_t schema = 17);

// The bridge object {schema_version 3, kind "updater_bridge", sources, files}
// signed as a "targets" document by `signers` (the publisher's targets-1 by
// default).
nlohmann::json sign_bridge_policy(const nlohmann::json& bridge, const std::vector<TestKey>& signers = {});

// Component `bridge_id` with application_files(bridge_id) as its inventory,
// approving `sources`; `change` edits the bridge object before signing.
BridgeComponent bridge_component(const std::string& bridge_id, const nlohmann::json& sources,
                                 const std::function<void(nlohmann::json& bridge)>& change = {});

// A layered update server below "/" + prefix: the origin's classic metadata
// (the bridge entry, beta/release.json) and one signed repository per track
// for the catalogs (ORIGIN/v2/TRACK/metadata/CHANNEL/...).
class LayeredOrigin {
 public:
  explicit LayeredOrigin(TestHttpServer& server, std::string prefix = "layered/");

  std::string url() const;  // the `origin` of a layered state; ends with "/"

  // The repository of a track's catalogs for `channel`, or of the origin's
  // own metadata when `track` is empty.
  TestRepository& repository(const std::string& track, const std::string& channel);

  void publish_catalog(const std::string& track, const std::string& channel, const nlohmann::json& catalog,
                       std::uint64_t version, const PublishTweaks& tweaks = {}) {
    repository(track, channel).publish_catalog(catalog, version, tweaks);
  }
  void publish_bridge_entry(const nlohmann::json& entry, std::uint64_t version) {
    repository("", "beta").publish_release(entry, version);
  }
  void put_objects(const ReleaseFiles& files) { repository("", "beta").put_objects(files); }

 private:
  TestHttpServer& server_;
  std::string prefix_;
  std::map<std::string, std::unique_ptr<TestRepository>> repositories_;
};

}  // namespace native_update::testing
