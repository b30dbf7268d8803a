// Installations around the bridge, all below a test directory: the legacy
// release "legacy1" (sequence 5, track "legacy251") installed in
// versions/legacy1 and active, the bridge component "bridge1" (sequence 6) in
// versions/bridge1 approving it, and an application database in
// root/workspace (the install document's legacy_workspace).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/repository.h"

namespace native_update::testing {

// An SQLite database at `path` with one table and PRAGMA user_version.
void make_database(const std::filesystem::path& path, int user_version);

// The legacy installation with the component beside it, not yet installed.
class LegacyInstallation {
 public:
  static constexpr const char* kLegacyId = "legacy1";
  static constexpr const char* kBridgeId = "bridge1";
  static constexpr std::uint64_t kLegacySequence = 5;
  static constexpr std::uint64_t kBridgeSequence = 6;

  // `change_bridge` edits the component's bridge object before it is signed.
  explicit LegacyInstallation(const std::filesystem::path& root, int database_schema = 17,
                              const std::function<void(nlohmann::json& bridge)>& change_bridge = {});

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path component_dir() const { return root_ / "versions" / kBridgeId; }
  const nlohmann::json& legacy_manifest() const { return legacy_manifest_; }
  nlohmann::json legacy_identity() const;
  const BridgeComponent& component() const { return component_; }
  int database_schema() const { return database_schema_; }

  void set_database_schema(int user_version) const;

 private:
  std::filesystem::path root_;
  int database_schema_;
  nlohmann::json legacy_manifest_;
  BridgeComponent component_;
};

// A layered installation as the bridge transaction leaves it: the legacy
// release still active, the component's launchers installed and
// state/layered.json naming the origin.
class LayeredInstallation : public LegacyInstallation {
 public:
  LayeredInstallation(const std::filesystem::path& root, const std::string& origin, int database_schema = 17);

  // state/layered.json as written at set-up.
  nlohmann::json layered_state() const;
  void write_layered_state(const nlohmann::json& state) const;

  // `release` active as an install transaction leaves it: its native-release
  // record and the active pointer naming it.
  void activate(const nlohmann::json& release) const;
  void write_policy(bool allow_beta, std::uint64_t update_revision = 0) const;

 private:
  std::string origin_;
};

}  // namespace native_update::testing
