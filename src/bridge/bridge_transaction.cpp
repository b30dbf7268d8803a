/*
 * Completes the move to a layered installation once a bridge component has been installed as if it
 * were a release. complete_bridge decides whether to start or resume; start_bridge checks the
 * starting point and saves the documents about to change in the bridge record. finish_bridge then
 * replaces the launchers, routes updates to the component's endpoint and makes the legacy release
 * active again. The record is written before the first change and confirmed after the last, so an
 * interrupted bridge can be either resumed here or rolled back from it.
 */
#include "bridge/bridge_transaction.h"

#include <cstdint>
#include <optional>
#include <string>

#include "database/location.h"
#include "engine/exclusive_use.h"
#include "engine/update_policy.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "launchers/recovery.h"
#include "launchers/replacement.h"
#include "layered/bridge_policy.h"
#include "layered/layered_state.h"
#include "platform/environment.h"
#include "transport/endpoint.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// Stands in for a record without source_schema, and is the schema for which bridge_endpoints adds
// no separate route.
constexpr std::int64_t kDefaultSourceSchema = 17;

void write_state(const InstallationContext& context, std::string_view relative, const json& document) {
  write_json_file(join_relative(context.root, relative), document);
}

// The install transaction of the component must still wait for its first
// start, or the application must have handed the confirmed one over to the
// bridge.
void require_pending_component_install(const InstallationContext& context, const json& install_transaction,
                                       const std::string& bridge_id) {
  const std::string phase = optional_text(install_transaction, "phase");
  const bool has_previous = has_member(install_transaction, "previous");
  const json handoff = read_state_or_empty(context, "state/bridge-handoff.json");
  // The handoff has to name this bridge and the very release the journal calls previous. A handoff
  // without a source compares as null and so does not match a real release.
  const bool handed_off = phase == "confirmed" && has_previous && optional_text(handoff, "bridge_id") == bridge_id &&
                          handoff.value("source", json(nullptr)) == install_transaction["previous"];
  const bool pending = phase == "awaiting_startup" || phase == "starting";
  // Whatever the phase, the journal must target this component and name a previous release, since
  // that release becomes the bridge's source.
  if (optional_text(install_transaction, "target") != bridge_id || !has_previous || !(pending || handed_off)) {
    throw Error("Bridge requires a pending verified legacy install transaction");
  }
}

// Checks what a new bridge starts from and saves every document it will
// change. Returns the record as written.
json start_bridge(const InstallationContext& context, const json& active, const json& install_transaction,
                  const std::string& bridge_id, const fs::path& component_dir, const json& bridge) {
  // The checks run before the record is written, so a refusal leaves no bridge to resume or roll
  // back.
  require_pending_component_install(context, install_transaction, bridge_id);
  const json& previous = install_transaction.at("previous");
  const json source = select_bridge_source(context.root, component_dir, bridge, previous, false);

  const std::int32_t schema = database_user_version(context);
  const std::int64_t source_schema = source.at("schema").get<std::int64_t>();
  // A source schema of 0 accepts any database. Otherwise the two must be equal: 17 against a
  // database at 16 is refused.
  if (source_schema != 0 && source_schema != schema) {
    throw Error("Database schema does not match bridge source; application retained");
  }

  // source_schema takes the number read from the database, not the one in the policy, so a policy
  // value of 0 still yields a real number for finish_bridge to compare later. Documents that did
  // not exist are saved as empty, which tells the rollback to remove them.
  json record = {{"phase", "prepared"},
                       {"bridge_id", bridge_id},
                       {"source", previous},
                       {"track", source.at("track")},
                       {"original_config", context.install_document},
                       {"original_preferences", read_state_or_empty(context, "state/preferences.json")},
                       {"original_policy", read_state_or_empty(context, "state/update-policy.json")},
                       {"original_highest_stable", read_state_or_empty(context, "state/highest-stable.json")},
                       {"original_layered", read_state_or_empty(context, kLayeredStateFile)},
                       {"original_bootstrap", read_state_or_empty(context, "state/bootstrap.json")},
                       {"bridge_sequence", read_unsigned(active, "sequence")},
                       {"source_schema", schema}};
  // From this write on, the bridge counts as unfinished and the originals can be restored from
  // disk.
  write_state(context, kBridgeRecordFile, record);
  return record;
}

// Compares the installed launchers with the bridge's file list. The list is searched by the path
// inside the release, while the file checked is the one at the launcher's installed place.
bool launchers_differ(const fs::path& root, const json& bridge) {
  for (const LauncherPair& launcher : kLauncherTable) {
    const json* listed = nullptr;
    for (const json& entry : bridge.at("files")) {
      if (entry.at("path") == launcher.release_path) listed = &entry;
    }
    // A launcher the bridge does not list counts as different, so the replacement is attempted
    // rather than skipped.
    if (listed == nullptr || !file_matches(join_relative(root, launcher.target), *listed)) return true;
  }
  return false;
}

// Tells whether an earlier replacement was cut short: its record reads "replacing" until it ends
// as confirmed or rolled back.
bool bridge_launchers_replacing(const fs::path& root) {
  const fs::path path = join_relative(root, kBridgeLaunchersFile);
  return path_exists(path) && optional_text(read_json_file(path), "phase") == "replacing";
}

// The user's choices survive the bridge; only a fresh layered installation
// starts from the default policy.
void carry_update_choices(const InstallationContext& context, const json& record) {
  json preferences = record.at("original_preferences");
  const json policy = is_empty_saved_document(record.value("original_layered", json()))
                          ? json{{"allow_beta", false}, {"update_revision", 1}}
                          : record.value("original_policy", json());
  // Checked before either file is written. As route_updates calls this function first, an unusable
  // policy stops the routing before it has changed anything.
  if (!has_member(policy, "allow_beta") || !has_member(policy, "update_revision")) {
    throw Error("Invalid preserved update choice");
  }
  // The channel is set to stable whatever it was, and the other preferences are kept. For an
  // installation that was already layered, the beta choice lives on in the policy's allow_beta.
  preferences["channel"] = "stable";
  write_state(context, "state/preferences.json", preferences);
  write_state(context, "state/update-policy.json", policy);
}

json routed_install_document(const json& record, const std::string& routed) {
  json install = record.at("original_config");
  // An install document that already gives a workspace or a non-empty config_path keeps its own
  // location; the environment is not consulted.
  if (!has_member(install, "legacy_workspace") && optional_text(install, "config_path").empty()) {
    // The legacy application found its database through this variable; the
    // layered line needs the place written down.
    const std::optional<std::u16string> workspace = platform::environment_variable(u"CORVELLIUM_RESTART_CV_DIR");
    // An unset or empty variable adds nothing, so no blank workspace is recorded.
    if (workspace && !workspace->empty()) install["legacy_workspace"] = to_utf8(*workspace);
  }
  install["base_url"] = routed;
  install["channel"] = "stable";
  return install;
}

// Built from the record alone apart from the origin, so a resumed bridge writes the same state
// again. The previous bridge is an empty text when there was no earlier layered state.
json layered_state_of(const json& record, const std::string& origin) {
  const json original_layered = record.value("original_layered", json());
  return {{"protocol", 2},
          {"bridge_id", record.at("bridge_id")},
          {"previous_bridge_id", has_member(original_layered, "bridge_id") ? original_layered["bridge_id"] : json("")},
          {"origin", origin},
          {"initial_track", record.at("track")},
          {"source", record.at("source")},
          {"source_schema", optional_integer(record, "source_schema", kDefaultSourceSchema)},
          {"bridge_sequence", read_unsigned(record, "bridge_sequence")}};
}

// Points the update configuration at the component's endpoint and makes the
// installation layered. Returns the new install document.
json route_updates(const InstallationContext& context, const json& record, const json& bridge) {
  carry_update_choices(context, record);
  // Computed from the saved original configuration, not from install.json, which may already hold
  // the routed address when a bridge is resumed.
  const BridgeEndpoints endpoints = bridge_endpoints(record, bridge);
  json install = routed_install_document(record, endpoints.routed);
  // The source release replaces whatever was recorded as highest stable; the earlier content stays
  // in the record for a rollback.
  write_state(context, "state/highest-stable.json", record.at("source"));
  write_state(context, "state/install.json", install);
  write_state(context, kLayeredStateFile, layered_state_of(record, endpoints.origin));
  write_state(context, "state/updater-active.json", {{"release_id", record.at("bridge_id")}, {"protocol", 2}});
  // The caller keeps this for the open context and takes it over only after the record is
  // confirmed.
  return install;
}

// The legacy release is the active application again; the component's
// install transaction is confirmed as one that installed a component only.
void restore_legacy_application(const InstallationContext& context, const json& record, json install_transaction) {
  const json& source = record.at("source");
  // Until this write the active pointer can still name the component, which was installed like a
  // release.
  write_state(context, "state/active.json", source);
  write_state(context, "state/app-active.json", source);
  write_state(context, kLauncherSetRecord, source);
  write_state(context, "state/native-initial-verified.json",
              {{"release_id", source.at("release_id")}, {"verified", true}});
  // The transaction is a copy, so the caller's stays as read. Confirming it ends the component's
  // wait for a first start; component_only marks that no application was replaced.
  install_transaction["phase"] = "confirmed";
  install_transaction["component_only"] = true;
  write_state(context, "state/transaction.json", install_transaction);
}

// Every step rewrites whole documents computed from the record, so a resumed
// bridge simply runs all of them again.
void finish_bridge(InstallationContext& context, json record, const json& install_transaction,
                   const fs::path& component_dir, const json& bridge) {
  const json& source = record.at("source");
  // Checked here as well as in start_bridge, because a resumed bridge arrives without passing
  // through that function.
  select_bridge_source(context.root, component_dir, bridge, source, true);
  // If the record says 17 and the database now says 18, something migrated it between the two
  // runs; the bridge stops before it touches the launchers.
  if (database_user_version(context) != optional_integer(record, "source_schema", kDefaultSourceSchema)) {
    throw Error("Database changed during component transition; application retained");
  }
  // A record still "replacing" is recovered even when the launchers match.
  if (launchers_differ(context.root, bridge) || bridge_launchers_replacing(context.root)) {
    // The identity comes from the record and not from the active pointer, which may name the
    // legacy release again after a resume.
    install_bridge_launchers(context.root, component_dir, bridge,
                             {{"release_id", record.at("bridge_id")}, {"sequence", read_unsigned(record, "bridge_sequence")}});
  }
  const json& original_config = record.at("original_config");
  bridge_test_stop(original_config, "prepared");
  json install = route_updates(context, record, bridge);
  bridge_test_stop(original_config, "routed");
  restore_legacy_application(context, record, install_transaction);
  bridge_test_stop(original_config, "restored");
  if (optional_flag(bridge, "bootstrap_application")) {
    // Written before the record is confirmed, so a bridge that counts as finished already has its
    // request on disk.
    write_state(context, "state/bootstrap.json",
                {{"phase", "pending"}, {"bridge_id", record.at("bridge_id")}, {"source", source}});
  }
  // Last: until this write the next call resumes the bridge.
  record["phase"] = "confirmed";
  write_state(context, kBridgeRecordFile, record);
  // Comes after the last write, so if an earlier step throws, the context still holds the document
  // it had.
  context.install_document = std::move(install);
}

}  // namespace

// A missing phase counts as unfinished. Callers therefore first make sure that there is a record:
// by its file in the rollback, by its bridge_id in complete_bridge.
bool bridge_record_finished(const json& record) {
  const std::string phase = optional_text(record, "phase");
  return phase == "confirmed" || phase == "rolled_back";
}

// Null, {} and [] count as empty; an empty text, 0 or false does not.
bool is_empty_saved_document(const json& document) {
  return document.is_null() || ((document.is_object() || document.is_array()) && document.empty());
}

// An origin ending in "repo" with track legacy251 and bridge b1 is routed to
// repo/compat/legacy251/components/b1/.
BridgeEndpoints bridge_endpoints(const json& record, const json& bridge) {
  const json original_layered = record.value("original_layered", json());
  // In a layered installation base_url is already a routed address, so the origin kept in the
  // layered state is used; otherwise each new bridge would nest its route inside the last one.
  std::string origin = is_empty_saved_document(original_layered)
                           ? optional_text(record.at("original_config"), "base_url")
                           : optional_text(original_layered, "origin");
  if (origin.empty()) throw Error("Missing original update endpoint");
  // The parts are appended as plain text, so the slash has to be there.
  if (origin.back() != '/') origin += '/';

  std::string routed = origin + "compat/" + required_text(record, "track") + "/components/" +
                       required_text(record, "bridge_id") + "/";
  // A source on another schema than the layered line's gets its own route,
  // unless the maintenance application will take over the migration.
  if (!optional_flag(bridge, "bootstrap_application") &&
      optional_integer(record, "source_schema", kDefaultSourceSchema) != kDefaultSourceSchema) {
    // With schema 16, source legacy1 and no bootstrap, sources/legacy1/ is added to the route.
    routed += "sources/" + required_text(record.at("source"), "release_id") + "/";
  }
  return {origin, routed};
}

// Returns without doing anything unless the active release carries a bridge policy or an
// unfinished record names a bridge. Once a bridge is finished the legacy release is active again,
// so later calls normally end at that test.
void complete_bridge(InstallationContext& context) {
  const json active = read_active_pointer(context);
  json record = read_state_or_empty(context, kBridgeRecordFile);
  const bool policy_present =
      path_exists(join_relative(context.root, "versions/" + required_text(active, "release_id") + "/bridge-policy.json"));
  const bool resuming = has_member(record, "bridge_id") && !bridge_record_finished(record);
  // Decided before exclusive use is taken, so a call with nothing to do does not require the
  // applications to be closed.
  if (!policy_present && !resuming) return;

  const ExclusiveUse use = take_exclusive_use(context, "Close applications before completing the bridge");
  const json install_transaction = read_state_or_empty(context, "state/transaction.json");
  // When resuming, the active pointer may already name the legacy release, so the id must come
  // from the record.
  const std::string bridge_id = resuming ? required_text(record, "bridge_id") : required_text(active, "release_id");
  const fs::path component_dir = join_relative(context.root, "versions/" + bridge_id);
  const json bridge = verify_bridge_component(context.root, component_dir);
  // A resumed bridge keeps its first record. Building a new one now would save documents the
  // bridge has already changed as the originals.
  if (!resuming) record = start_bridge(context, active, install_transaction, bridge_id, component_dir, bridge);
  finish_bridge(context, std::move(record), install_transaction, component_dir, bridge);
}

void install_bridge_launchers(const fs::path& root, const fs::path& component_dir, const json& bridge,
                              const json& identity) {
  const fs::path record_path = join_relative(root, kBridgeLaunchersFile);
  if (path_exists(record_path)) {
    // An interrupted replacement is undone first, so the new one does not start from a mixture of
    // old and new launchers.
    const json interrupted = read_json_file(record_path);
    if (optional_text(interrupted, "phase") == "replacing") recover_launchers(root, interrupted);
  }
  // The manifest handed to the replacement is the identity's release_id and sequence plus the
  // bridge's file list.
  json manifest = identity;
  manifest["files"] = bridge.at("files");
  json launcher_record = {{"component_id", identity.at("release_id")}, {"phase", "replacing"}};
  try {
    // A false result becomes an exception inside the try, so it takes the same path of undoing and
    // recording as any other failure.
    if (!replace_launchers(root, component_dir, manifest, launcher_record, record_path)) {
      throw Error("Missing bridge launchers");
    }
    launcher_record["phase"] = "confirmed";
    write_json_file(record_path, launcher_record);
  } catch (...) {
    // Recovery works from the record held in memory and comes before the phase is changed, so
    // "rolled_back" is not written unless the recovery has returned.
    recover_launchers(root, launcher_record);
    launcher_record["phase"] = "rolled_back";
    write_json_file(record_path, launcher_record);
    throw;
  }
}

}  // namespace native_update
