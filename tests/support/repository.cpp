/*
 * Builds signed update metadata and release documents for tests and serves them through a test
 * HTTP server. A TestRepository holds the current root document and the keys of the roles;
 * publishing signs with those keys, and a rotation swaps keys first, then signs a root that lists
 * them. Publishing works from the inside out: the target is described in targets, targets in
 * snapshot and snapshot in timestamp. The free functions make the documents and file bytes to
 * publish, and LayeredOrigin keeps one repository per track and channel on the same server.
 */
#include "support/repository.h"

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "publishing/patch_encoder.h"
#include "publishing/repository_documents.h"
#include "launchers/launcher_table.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
using nlohmann::json;

TestRepository::TestRepository(TestHttpServer& server, std::string channel, std::string prefix)
    : server_(server), channel_(std::move(channel)), prefix_(std::move(prefix)), root_(test_publisher_root()) {
  // The names match the keys that test_publisher_root lists, so metadata signed here fits root
  // version 1 before a rotation.
  for (const char* role : kRoles) keys_[role] = {test_key(std::string(role) + "-1")};
}

std::string TestRepository::url() const { return server_.base_url() + prefix_; }

std::uint64_t TestRepository::root_version() const { return root_["signed"]["version"].get<std::uint64_t>(); }

// From version 1, the default rotation serves 2.root.json with root-2 as the root key. Roles that
// are not rotated keep their keys. Metadata published earlier keeps its old signatures, so after a
// timestamp key change a test must publish again to get a timestamp signed with the new key.
void TestRepository::rotate_root(const Rotation& rotation) {
  const std::uint64_t next = root_version() + 1;
  // Copied before the next line replaces the entry, because the old keys may still have to sign
  // the new root.
  const std::vector<TestKey> previous = keys_["root"];
  if (rotation.new_root_key) keys_["root"] = {test_key("root-" + std::to_string(next))};
  if (rotation.new_timestamp_key) keys_["timestamp"] = {test_key("timestamp-" + std::to_string(next))};
  std::vector<RoleKeys> roles;
  for (const auto& [role, keys] : keys_) roles.push_back({role, keys});
  json content = root_content(next, kFarFuture, roles);
  if (rotation.change) rotation.change(content);
  std::vector<TestKey> signers = rotation.signed_by_new ? keys_["root"] : std::vector<TestKey>{};
  // Without a new root key, keys_["root"] still holds the previous keys, and adding them here
  // would sign twice with the same key.
  if (rotation.signed_by_previous && rotation.new_root_key) signers.insert(signers.begin(), previous.begin(), previous.end());
  // Stores the content as `change` left it: a version edited there becomes the number the next
  // rotation counts from, while the file name below still uses `next`.
  root_ = sign_envelope(content, signers);
  put_json(root_file(channel_, next), root_);
}

json TestRepository::sign(const std::string& role, const json& content) const {
  // An unknown role throws std::out_of_range instead of signing with no keys.
  return sign_envelope(content, keys_.at(role));
}

void TestRepository::put(const std::string& path, const std::string& bytes) { server_.put(prefix_ + path, bytes); }

void TestRepository::put_json(const std::string& path, const json& document) { put(path, serialise_json(document)); }

void TestRepository::put_objects(const ReleaseFiles& files) {
  for (const ReleaseFile& file : files) put("objects/" + sha256_hex(file.bytes), file.bytes);
}

// The four documents must be built in this order, because each later one describes the exact bytes
// of the one before. A tweak of targets or snapshot content therefore still gives a consistent
// chain; target_entry and snapshot_description are the tweaks that can make a description disagree
// with what is served.
void TestRepository::publish(const json& target, const std::string& name, std::uint64_t timestamp_version,
                             std::uint64_t snapshot_version, std::uint64_t targets_version, const Tweaks& tweaks) {
  const std::string target_bytes = serialise_json(target);
  put(target_file(channel_, sha256_hex(target_bytes), name), target_bytes);
  json entry = file_description(target_bytes);
  if (tweaks.target_entry) tweaks.target_entry(entry);

  // The content is built anew with this one target, so targets of earlier calls are not carried
  // over; further ones come in through the tweak below.
  json targets = targets_content(targets_version, kFarFuture, {{target_name(channel_, name), entry}});
  if (tweaks.targets) tweaks.targets(targets);
  const std::string targets_bytes =
      signed_bytes(targets, tweaks.targets_signers.empty() ? keys_.at("targets") : tweaks.targets_signers);
  put(role_file(channel_, "targets", targets_version), targets_bytes);

  json snapshot = snapshot_content(snapshot_version, kFarFuture, versioned_description(targets_bytes, targets_version));
  if (tweaks.snapshot) tweaks.snapshot(snapshot);
  const std::string snapshot_bytes = signed_bytes(snapshot, keys_.at("snapshot"));
  put(role_file(channel_, "snapshot", snapshot_version), snapshot_bytes);

  json snapshot_description = versioned_description(snapshot_bytes, snapshot_version);
  if (tweaks.snapshot_description) tweaks.snapshot_description(snapshot_description);
  json timestamp = timestamp_content(timestamp_version, kFarFuture, snapshot_description);
  if (tweaks.timestamp) tweaks.timestamp(timestamp);
  // Put last, when the documents it leads to are already served. Its path has no version, unlike
  // those of targets and snapshot, so a new timestamp takes the same path as the old one.
  put(timestamp_file(channel_), signed_bytes(timestamp, keys_.at("timestamp")));
}

void TestRepository::publish_release_with_delta(const json& manifest, const json& delta, std::uint64_t version,
                                                const Tweaks& tweaks) {
  const std::string bytes = serialise_json(delta);
  put(target_file(channel_, sha256_hex(bytes), "delta.json"), bytes);
  // Works on a copy because the delta entry is added by wrapping the caller's targets tweak. That
  // tweak runs after the entry is in place, so it can edit or remove it. The lambda refers to
  // locals, which is sound because publish_release runs it before this function returns.
  Tweaks with_delta = tweaks;
  with_delta.targets = [&](json& targets) {
    targets["targets"][target_name(channel_, "delta.json")] = file_description(bytes);
    if (tweaks.targets) tweaks.targets(targets);
  };
  publish_release(manifest, version, with_delta);
}

TestPatch test_patch(const std::string& path, const std::string& source, const std::string& target) {
  std::string bytes = make_patch(source, target);
  // Must come before `bytes` is moved out below, since the entry describes the patch as well as
  // both file contents.
  json entry = patch_entry(path, size_and_digest(source), size_and_digest(target), size_and_digest(bytes));
  return {std::move(entry), std::move(bytes)};
}

json file_entries(const ReleaseFiles& files) {
  // Starts as an array so that an empty list gives [] and not null.
  json entries = json::array();
  for (const ReleaseFile& file : files) {
    entries.push_back(file_entry(file.path, file.bytes.size(), sha256_hex(file.bytes)));
  }
  return entries;
}

void write_files(const std::filesystem::path& directory, const ReleaseFiles& files) {
  for (const ReleaseFile& file : files) write_file(directory / path_from_utf8(file.path), file.bytes);
}

// The bytes depend on nothing but the id and the launcher table, so a second call with the same id
// gives the content that release_document described. For "r1", gui.exe holds "r1 gui"; another id
// changes the bytes of every file.
ReleaseFiles application_files(const std::string& release_id) {
  ReleaseFiles files = {{"gui.exe", release_id + " gui"}, {"CorvelliumCli.exe", release_id + " cli"}};
  for (const auto& launcher : kLauncherTable) {
    files.push_back({std::string(launcher.release_path), release_id + " " + std::string(launcher.target)});
  }
  files.push_back({"data/app.dat", release_id + " data"});
  return files;
}

json release_document(const std::string& release_id, std::uint64_t sequence, const std::string& channel) {
  return {{"schema_version", 1},
          {"platform", "windows-x64"},
          {"channel", channel},
          {"release_id", release_id},
          {"version", "2.5." + std::to_string(sequence)},
          {"sequence", sequence},
          {"data_epoch", "e1"},
          {"notes", "release " + release_id},
          {"files", file_entries(application_files(release_id))}};
}

json layered_release(const std::string& release_id, std::uint64_t sequence, const std::string& channel,
                     const std::string& track, std::int64_t schema) {
  json release = release_document(release_id, sequence, channel);
  // The braces around a lone `track` make a one-element array. Equal minimum and maximum leave a
  // single schema in range, 17 by default.
  release["compatibility"] = {{"track", track},
                              {"source_tracks", {track}},
                              {"migration_required", false},
                              {"target_schema", schema},
                              {"min_schema", schema},
                              {"max_schema", schema}};
  return release;
}

json catalog_document(const std::string& track, const std::string& channel, const json& candidates) {
  // The qualification is needed: the function of the same name in this namespace hides the outer
  // one.
  return native_update::catalog_document(track, channel, "windows-x64", candidates);
}

void BridgeComponent::write(const std::filesystem::path& directory) const {
  write_files(directory, files);
  write_file(directory / "bridge-policy.json", serialise_json(policy));
}

json BridgeComponent::release(std::uint64_t sequence, const json& source_releases) const {
  json document = release_document(bridge_id, sequence, "beta");
  ReleaseFiles all = files;
  // The policy is added here and not in `files`, because it contains the digests of those files
  // and cannot hold its own. It is serialised as in write(), so the entry matches the file on
  // disk.
  all.push_back({"bridge-policy.json", serialise_json(policy)});
  document["files"] = file_entries(all);
  document["kind"] = "updater_bridge";
  document["source_releases"] = source_releases;
  return document;
}

json bridge_source(const json& manifest, const std::string& track, std::int64_t schema) {
  return {{"manifest", manifest}, {"track", track}, {"schema", schema}};
}

json sign_bridge_policy(const json& bridge, const std::vector<TestKey>& signers) {
  // The default is the key a new TestRepository signs targets with; rotate_root does not replace
  // it.
  return sign_envelope(bridge_policy_content(bridge, 1, kFarFuture), signers.empty() ? std::vector<TestKey>{test_key("targets-1")} : signers);
}

BridgeComponent bridge_component(const std::string& bridge_id, const json& sources,
                                 const std::function<void(json& bridge)>& change) {
  BridgeComponent component{bridge_id, application_files(bridge_id), json()};
  json bridge = {{"schema_version", 3},
                 {"kind", "updater_bridge"},
                 {"sources", sources},
                 {"files", file_entries(component.files)}};
  // Runs after the inventory is computed and edits the JSON alone, so a change to "files" makes
  // the signed policy differ from component.files.
  if (change) change(bridge);
  component.policy = sign_bridge_policy(bridge);
  return component;
}

LayeredOrigin::LayeredOrigin(TestHttpServer& server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {}

std::string LayeredOrigin::url() const { return server_.base_url() + prefix_; }

TestRepository& LayeredOrigin::repository(const std::string& track, const std::string& channel) {
  // A reference to the map slot, so the assignment below fills it. Later calls return the same
  // repository with its rotated keys and root.
  std::unique_ptr<TestRepository>& repository = repositories_[track + "/" + channel];
  if (!repository) {
    // With prefix "layered/", track "t1" gives "layered/v2/t1/". Channels of a track share this
    // prefix and are kept apart by the channel in the metadata and target paths.
    const std::string prefix = track.empty() ? prefix_ : prefix_ + "v2/" + track + "/";
    repository = std::make_unique<TestRepository>(server_, channel, prefix);
  }
  return *repository;
}

}  // namespace native_update::testing
