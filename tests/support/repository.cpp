#include "support/repository.h"

#include "foundation/digest.h"
#include "foundation/state_files.h"

namespace native_update::testing {
using nlohmann::json;

TestRepository::TestRepository(TestHttpServer& server, std::string channel, std::string prefix)
    : server_(server), channel_(std::move(channel)), prefix_(std::move(prefix)), root_(test_publisher_root()) {
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) keys_[role] = {test_key(std::string(role) + "-1")};
}

std::string TestRepository::url() const { return server_.base_url() + prefix_; }

std::uint64_t TestRepository::root_version() const { return root_["signed"]["version"].get<std::uint64_t>(); }

void TestRepository::rotate_root(const Rotation& rotation) {
  const std::uint64_t next = root_version() + 1;
  const std::vector<TestKey> previous = keys_["root"];
  if (rotation.new_root_key) keys_["root"] = {test_key("root-" + std::to_string(next))};
  if (rotation.new_timestamp_key) keys_["timestamp"] = {test_key("timestamp-" + std::to_string(next))};
  std::vector<RoleKeys> roles;
  for (const auto& [role, keys] : keys_) roles.push_back({role, keys});
  json content = root_content(next, kFarFuture, roles);
  if (rotation.change) rotation.change(content);
  std::vector<TestKey> signers = keys_["root"];
  if (rotation.signed_by_previous && rotation.new_root_key) signers.insert(signers.begin(), previous.begin(), previous.end());
  root_ = sign_envelope(content, signers);
  put_json("metadata/" + channel_ + "/" + std::to_string(next) + ".root.json", root_);
}

json TestRepository::sign(const std::string& role, const json& content) const {
  return sign_envelope(content, keys_.at(role));
}

void TestRepository::put(const std::string& path, const std::string& bytes) { server_.put(prefix_ + path, bytes); }

void TestRepository::put_json(const std::string& path, const json& document) { put(path, serialise_json(document)); }

void TestRepository::publish(const json& target, const std::string& name, std::uint64_t timestamp_version,
                             std::uint64_t snapshot_version, std::uint64_t targets_version, const Tweaks& tweaks) {
  const auto header = [](const char* type, std::uint64_t version) {
    return json{{"_type", type}, {"spec_version", "1.0.31"}, {"version", version}, {"expires", kFarFuture}};
  };
  const auto description = [](const std::string& bytes, std::uint64_t version) {
    return json{{"version", version}, {"length", bytes.size()}, {"hashes", {{"sha256", sha256_hex(bytes)}}}};
  };

  const std::string target_bytes = serialise_json(target);
  const std::string digest = sha256_hex(target_bytes);
  put("targets/" + channel_ + "/" + digest + "." + name, target_bytes);
  json entry = {{"length", target_bytes.size()}, {"hashes", {{"sha256", digest}}}};
  if (tweaks.target_entry) tweaks.target_entry(entry);

  json targets = header("targets", targets_version);
  targets["targets"] = {{channel_ + "/" + name, entry}};
  if (tweaks.targets) tweaks.targets(targets);
  const std::string targets_bytes = serialise_json(sign("targets", targets));
  put("metadata/" + channel_ + "/" + std::to_string(targets_version) + ".targets.json", targets_bytes);

  json snapshot = header("snapshot", snapshot_version);
  snapshot["meta"] = {{"targets.json", description(targets_bytes, targets_version)}};
  if (tweaks.snapshot) tweaks.snapshot(snapshot);
  const std::string snapshot_bytes = serialise_json(sign("snapshot", snapshot));
  put("metadata/" + channel_ + "/" + std::to_string(snapshot_version) + ".snapshot.json", snapshot_bytes);

  json timestamp = header("timestamp", timestamp_version);
  json snapshot_description = description(snapshot_bytes, snapshot_version);
  if (tweaks.snapshot_description) tweaks.snapshot_description(snapshot_description);
  timestamp["meta"] = {{"snapshot.json", snapshot_description}};
  if (tweaks.timestamp) tweaks.timestamp(timestamp);
  put_json("metadata/" + channel_ + "/timestamp.json", sign("timestamp", timestamp));
}

}  // namespace native_update::testing
