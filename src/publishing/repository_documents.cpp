/*
 * Builds the JSON documents of the repository and the relative paths they are served under. The
 * four metadata contents start from role_header and refer to each other by description: the
 * snapshot describes the targets file and the timestamp describes the snapshot file. A description
 * holds the length and digest of finished bytes, so the documents have to be made in the order
 * targets, snapshot, timestamp, each passed through signed_bytes before it is described. Nothing
 * here keeps state, so equal arguments give equal results.
 */
#include "publishing/repository_documents.h"

#include <chrono>
#include <cstdio>

#include "foundation/digest.h"
#include "foundation/state_files.h"

namespace native_update {
using nlohmann::json;

json root_content(std::uint64_t version, const std::string& expires, const std::vector<RoleKeys>& roles) {
  json keys = json::object();
  json role_table = json::object();
  for (const RoleKeys& role : roles) {
    json labels = json::array();
    for (const SigningKey& key : role.keys) {
      // The table is indexed by label, so a key shared by roles is stored once: with key "a" under
      // both root and targets, "keys" has one "a" and both "keyids" lists name it. Labels must be
      // unique among different keys, because a later one replaces the earlier entry.
      keys[key.label] = key.root_entry();
      labels.push_back(key.label);
    }
    role_table[role.role] = {{"keyids", labels}, {"threshold", role.threshold}};
  }
  json content = role_header("root", version, expires);
  // Goes with the names that role_file and target_file build, where a version or a digest stands
  // before the name.
  content["consistent_snapshot"] = true;
  content["keys"] = keys;
  content["roles"] = role_table;
  return content;
}

json role_header(const std::string& type, std::uint64_t version, const std::string& expires) {
  return {{"_type", type}, {"spec_version", kMetadataFormatVersion}, {"version", version}, {"expires", expires}};
}

// The length and the digest must come from the exact bytes that are served; serialising the same
// JSON differently would match neither.
json file_description(std::string_view bytes) {
  return {{"length", bytes.size()}, {"hashes", {{"sha256", sha256_hex(bytes)}}}};
}

json versioned_description(std::string_view bytes, std::uint64_t version) {
  json description = file_description(bytes);
  description["version"] = version;
  return description;
}

json targets_content(std::uint64_t version, const std::string& expires, const json& targets) {
  json content = role_header("targets", version, expires);
  content["targets"] = targets;
  return content;
}

json snapshot_content(std::uint64_t version, const std::string& expires, const json& targets_description) {
  json content = role_header("snapshot", version, expires);
  content["meta"] = {{"targets.json", targets_description}};
  return content;
}

json timestamp_content(std::uint64_t version, const std::string& expires, const json& snapshot_description) {
  json content = role_header("timestamp", version, expires);
  content["meta"] = {{"snapshot.json", snapshot_description}};
  return content;
}

std::string signed_bytes(const json& content, const std::vector<SigningKey>& keys) {
  return serialise_json(sign_envelope(content, keys));
}

std::string root_file(const std::string& channel, std::uint64_t version) {
  return role_file(channel, "root", version);
}

// The one metadata path without a version: a client starts here, before it can know any current
// version number.
std::string timestamp_file(const std::string& channel) { return "metadata/" + channel + "/timestamp.json"; }

// Channel "stable", role "targets" and version 7 give "metadata/stable/7.targets.json".
std::string role_file(const std::string& channel, const std::string& role, std::uint64_t version) {
  return "metadata/" + channel + "/" + std::to_string(version) + "." + role + ".json";
}

std::string target_name(const std::string& channel, const std::string& name) { return channel + "/" + name; }

// The digest in the name lets an old and a new content of the same target lie side by side.
std::string target_file(const std::string& channel, const std::string& digest, const std::string& name) {
  return "targets/" + channel + "/" + digest + "." + name;
}

// Named by content alone, so equal contents share one object whatever channel or release they
// belong to.
std::string object_file(const std::string& digest) { return "objects/" + digest; }

json file_entry(const std::string& path, std::uint64_t size, const std::string& sha256) {
  return {{"path", path}, {"size", size}, {"sha256", sha256}};
}

json patch_entry(const std::string& path, const json& source, const json& target, const json& patch) {
  return {{"path", path}, {"source", source}, {"target", target}, {"patch", patch}};
}

json size_and_digest(std::uint64_t size, const std::string& sha256) { return {{"size", size}, {"sha256", sha256}}; }

json size_and_digest(std::string_view bytes) { return size_and_digest(bytes.size(), sha256_hex(bytes)); }

json delta_document(const std::string& release_id, const json& patches) {
  return {{"schema_version", 1}, {"release_id", release_id}, {"patches", patches}};
}

json catalog_document(const std::string& track, const std::string& channel, const std::string& platform,
                      const json& candidates) {
  return {{"schema_version", 2},
          {"track", track},
          {"channel", channel},
          {"platform", platform},
          {"candidates", candidates}};
}

// The header still says "_type": "targets", and the target table is present but empty; the policy
// travels as the extra "bridge" member.
json bridge_policy_content(const json& bridge, std::uint64_t version, const std::string& expires) {
  json content = targets_content(version, expires, json::object());
  content["bridge"] = bridge;
  return content;
}

std::string expiry_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{unix_seconds}};
  // floor rounds towards the past, also before 1970, so the time of day is not negative: -1 gives
  // 1969-12-31T23:59:59Z, and 86401 gives 1970-01-02T00:00:01Z.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<unsigned>(clock.hours().count()), static_cast<unsigned>(clock.minutes().count()),
                static_cast<unsigned>(clock.seconds().count()));
  return text;
}

}  // namespace native_update
