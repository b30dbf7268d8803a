/*
 * Puts an installation back as it was before an unfinished bridge, then passes on to the recovery
 * of an unfinished install. roll_back_unfinished_work holds exclusive use over both steps, and the
 * phase in the bridge record decides whether the first is needed. roll_back_bridge undoes the
 * launchers, writes back the documents saved in the record, and then marks the install transaction
 * and finally the record as rolled back. That order lets an interrupted rollback start over from
 * the same record.
 */
#include "bridge/bridge_rollback.h"

#include <string>
#include <string_view>

#include "bridge/bridge_transaction.h"
#include "engine/exclusive_use.h"
#include "engine/recovery.h"
#include "engine/update_policy.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "launchers/recovery.h"
#include "layered/layered_state.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

void write_state(const InstallationContext& context, std::string_view relative, const json& document) {
  write_json_file(join_relative(context.root, relative), document);
}

// An absent file counts as removed, so a repeated rollback gets past files an earlier attempt
// already deleted.
void remove_state(const InstallationContext& context, std::string_view relative) {
  const fs::path path = join_relative(context.root, relative);
  if (path_exists(path) && !platform::delete_file(path)) raise_windows_error("remove");
}

// A document saved as empty did not exist before the bridge.
void restore_saved(const InstallationContext& context, std::string_view relative, const json& saved) {
  if (is_empty_saved_document(saved)) {
    remove_state(context, relative);
  } else {
    write_state(context, relative, saved);
  }
}

// The bridge's own launcher replacement, unless it belongs to another bridge
// or was already undone.
void undo_bridge_launchers(const InstallationContext& context, const json& record) {
  const fs::path path = join_relative(context.root, kBridgeLaunchersFile);
  if (!path_exists(path)) return;
  json launchers = read_json_file(path);
  if (optional_text(launchers, "component_id") != optional_text(record, "bridge_id") ||
      optional_text(launchers, "phase") == "rolled_back") {
    return;
  }
  // The launchers are recovered before the phase changes; if this is cut short, the next call
  // finds the old phase and recovers them again.
  recover_launchers(context.root, launchers);
  launchers["phase"] = "rolled_back";
  write_json_file(path, launchers);
}

void roll_back_bridge(InstallationContext& context, json record, const fs::path& record_path) {
  const fs::path transaction_path = join_relative(context.root, "state/transaction.json");
  json install_transaction = read_json_file(transaction_path);
  // Read before the first write, so a record that cannot be undone is left
  // exactly as found.
  const json original_config = record.at("original_config");
  // at() throws on a missing member, which is why the required members are copied out here and not
  // where they are written.
  const json original_preferences = record.at("original_preferences");
  const json source = record.at("source");
  const json original_layered = record.value("original_layered", json());
  const bool was_layered = !is_empty_saved_document(original_layered);
  // The updater document is not saved in the record; it is rebuilt from the earlier bridge's id,
  // in the form route_updates writes. Building it here also makes a missing bridge_id fail before
  // the first write.
  const json updater = was_layered ? json{{"release_id", original_layered.at("bridge_id")}, {"protocol", 2}} : json();

  undo_bridge_launchers(context, record);
  // A launcher replacement journaled when the component itself was installed.
  recover_launchers(context.root, install_transaction);
  write_state(context, "state/install.json", original_config);
  write_state(context, "state/preferences.json", original_preferences);
  write_state(context, "state/active.json", source);
  // Two cases differ: a record without the member leaves the file alone, while a member saved as
  // empty deletes it.
  if (has_member(record, "original_highest_stable")) {
    restore_saved(context, "state/highest-stable.json", record["original_highest_stable"]);
  }
  // An installation that was layered before gets its earlier bridge's documents back; otherwise
  // the layered documents are removed, including any the bridge had not yet written.
  if (was_layered) {
    write_state(context, "state/update-policy.json", record.value("original_policy", json()));
    write_state(context, kLayeredStateFile, original_layered);
    write_state(context, "state/updater-active.json", updater);
    write_state(context, "state/app-active.json", source);
  } else {
    for (const char* created :
         {kLayeredStateFile, "state/updater-active.json", "state/app-active.json", "state/update-policy.json"}) {
      remove_state(context, created);
    }
  }
  // A bootstrap request of this bridge must not outlive it.
  if (has_member(record, "original_bootstrap")) {
    restore_saved(context, "state/bootstrap.json", record["original_bootstrap"]);
  }
  write_state(context, "state/native-initial-verified.json",
              {{"release_id", source.at("release_id")}, {"verified", true}});
  // Marked before recover_interrupted_install runs, so that step reads a rolled-back transaction
  // and not one waiting for its first start.
  install_transaction["phase"] = "rolled_back";
  write_json_file(transaction_path, install_transaction);
  // Last: until this write the next call repeats the whole rollback.
  record["phase"] = "rolled_back";
  write_json_file(record_path, record);
  // The open context must agree with the install.json restored above, because the install recovery
  // that follows works on the same context.
  context.install_document = original_config;
}

}  // namespace

void roll_back_unfinished_work(InstallationContext& context) {
  const ExclusiveUse use = take_exclusive_use(context, "Close the running application normally before recovery");
  const fs::path record_path = join_relative(context.root, kBridgeRecordFile);
  if (path_exists(record_path)) {
    json record = read_json_file(record_path);
    // "confirmed" and "rolled_back" are final; a record in another phase, or with none, is rolled
    // back.
    if (!bridge_record_finished(record)) roll_back_bridge(context, std::move(record), record_path);
  }
  // Runs after the bridge rollback, which rewrites the same state/transaction.json.
  recover_interrupted_install(context);
}

json recover_installation(InstallationContext& context) {
  roll_back_unfinished_work(context);
  return status_snapshot(context);
}

}  // namespace native_update
