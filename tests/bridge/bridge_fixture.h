// Installations just before a bridge, and whole-state images to compare
// what a bridge or its rollback leaves with what was there before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/file_images.h"
#include "support/layered_installation.h"

namespace native_update::testing {

// Every regular file below state/ (lease files, unfinished temporaries and
// the launcher backups below state/launcher-transactions/ left out) and the
// four installed launchers, by "/"-separated path, with their bytes.
StateImage state_image(const std::filesystem::path& root);

// `component` installed as an ordinary release on top of `previous`: its
// directory, the active pointer and the verified marker naming it, and the
// install transaction waiting for its first start.
void install_component_release(const std::filesystem::path& root, const BridgeComponent& component,
                               std::uint64_t sequence, const nlohmann::json& previous);

// A legacy installation as its user has it (its own launchers and launcher
// record, preferences, a highest stable record, an update server on
// 127.0.0.1 so the bridge's test stops apply) into which bridge1 has just
// been installed as an ordinary release.
class PendingBridge : public LegacyInstallation {
 public:
  static constexpr const char* kBaseUrl = "http://127.0.0.1:9/legacy";
  static constexpr const char* kTransactionId = "0123456789abcdef0123456789abcdef";

  explicit PendingBridge(const std::filesystem::path& root, int database_schema = 17,
                         const std::function<void(nlohmann::json& bridge)>& change_bridge = {});

  // The installation before bridge1 was installed.
  const StateImage& legacy_image() const { return legacy_image_; }
  const nlohmann::json& original_config() const { return original_config_; }
  nlohmann::json install_transaction() const;

  // The documents a completed bridge has written, by path, as the record
  // saved them and the bridge rewrote them.
  std::map<std::string, nlohmann::json> completed_documents() const;

 private:
  nlohmann::json original_config_;
  StateImage legacy_image_;
};

// Child actions (see support/child_actions.h). complete-bridge ROOT STAGE:
// complete_bridge with CORVELLIUM_BRIDGE_TEST_STOP set to STAGE ("-" for
// none); recover-installation ROOT: recover_installation.
inline constexpr const char* kCompleteBridgeAction = "complete-bridge";
inline constexpr const char* kRecoverInstallationAction = "recover-installation";
// The exit code of a process ended by the bridge's test stop.
inline constexpr int kBridgeTestStopExitCode = 91;

// "" when `actual` is the legacy installation again: equal to the legacy
// image except for the install transaction, which must read "rolled_back",
// and the bridge record, the bridge launcher record and the status record,
// which may be there and then read "rolled_back" too.
std::string legacy_difference(const StateImage& legacy, const StateImage& actual);

// "" when `actual` is the completed bridge: the legacy image with the
// completed documents, the component's launchers and a confirmed bridge
// launcher record.
std::string completed_difference(const PendingBridge& bridge, const StateImage& actual);

}  // namespace native_update::testing
