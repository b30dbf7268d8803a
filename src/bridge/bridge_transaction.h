// The bridge transaction: a legacy installation whose active version is a
// bridge component becomes a layered installation that still runs the legacy
// application. Every state document the bridge changes is saved in
// state/bridge-transaction.json before the first change, so that an
// interrupted bridge can be resumed (complete_bridge) or undone
// (recover_installation) from the record alone.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

inline constexpr const char* kBridgeRecordFile = "state/bridge-transaction.json";
inline constexpr const char* kBridgeLaunchersFile = "state/bridge-launchers.json";

// "confirmed" and "rolled_back" end a bridge record; any other phase, or
// none, leaves it unfinished.
bool bridge_record_finished(const nlohmann::json& record);

// A saved document that stands for "there was no such file": null, an empty
// object or an empty array.
bool is_empty_saved_document(const nlohmann::json& document);

// Where the installation's updates come from after the bridge.
struct BridgeEndpoints {
  std::string origin;  // the update server before the bridge, ending with "/"
  std::string routed;  // the component's compatibility endpoint below it
};

// From a bridge record (original_config, original_layered, track, bridge_id,
// source, source_schema) and the bridge object (bootstrap_application): the
// origin is original_layered's origin when the installation was already
// layered, else original_config's base_url. Raises "Missing original update
// endpoint" when that is empty. Reads nothing else.
BridgeEndpoints bridge_endpoints(const nlohmann::json& record, const nlohmann::json& bridge);

// Does nothing (no lease, no file written) unless the active version carries
// a bridge policy or an unfinished bridge record names a component.
// Otherwise, under the update and launch leases: starts a bridge (after
// checking the install transaction, the signed source and the database
// schema, and saving the record) or resumes the one recorded, and carries it
// to "confirmed". Any failure leaves the record as it is, for the next call
// to resume or for recover_installation to undo.
void complete_bridge(InstallationContext& context);

// REQUIRES: the caller holds the update lease.
//
// Replaces the installed launchers with the component's, journaled in
// state/bridge-launchers.json (component_id, phase "replacing", then
// "confirmed"); a record left "replacing" by an interrupted run is recovered
// first. `identity` is {release_id: bridge id, sequence: bridge sequence}.
// On failure the replacement is undone, the record becomes "rolled_back" and
// the error is passed on; "Missing bridge launchers" when the component has
// none of the launchers.
void install_bridge_launchers(const std::filesystem::path& root, const std::filesystem::path& component_dir,
                              const nlohmann::json& bridge, const nlohmann::json& identity);

}  // namespace native_update
