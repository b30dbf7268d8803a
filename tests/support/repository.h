// A signed update repository built from the deterministic test keys and
// served by the test server, in the layout the update server keeps:
// metadata/CHANNEL/{N.root,timestamp,V.snapshot,V.targets}.json,
// targets/CHANNEL/HASH.NAME and objects/HASH. Version 1 of the root is the
// test publisher's root, the anchor of every test installation.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/signing_keys.h"

namespace native_update::testing {

struct RootRotation {
  bool new_root_key = true;       // root-(N+1) replaces the previous root key
  bool new_timestamp_key = false; // timestamp-(N+1) replaces the timestamp key
  bool signed_by_previous = true; // the previous root keys sign too
  std::function<void(nlohmann::json& content)> change{};  // applied before signing
};

// Changes applied to the content of each role before it is signed; the
// descriptions that name a document are computed after its change.
struct PublishTweaks {
  std::function<void(nlohmann::json&)> timestamp{}, snapshot{}, targets{}, target_entry{}, snapshot_description{};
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

  // {signed: content, signatures} signed with the current keys of `role`.
  nlohmann::json sign(const std::string& role, const nlohmann::json& content) const;
  // Serves raw bytes at prefix + path.
  void put(const std::string& path, const std::string& bytes);
  void put_json(const std::string& path, const nlohmann::json& document);

 private:
  TestHttpServer& server_;
  std::string channel_;
  std::string prefix_;
  nlohmann::json root_;
  std::map<std::string, std::vector<TestKey>> keys_;  // current keys by role
};

inline constexpr const char* kFarFuture = "2999-01-01T00:00:00Z";

}  // namespace native_update::testing
