/*
 * Puts an installation back on its previous release when an install ended part-way. Interrupted
 * repair work and the separate launcher record are dealt with before the install journal is looked
 * at; a missing or final journal then ends the run. Otherwise the roll-back restores the database
 * and launchers before it rewrites the state files that name the release, and marks the journal
 * last.
 */
#include "engine/recovery.h"

#include "database/snapshot.h"
#include "engine/release_repair.h"
#include "foundation/errors.h"
#include "foundation/identifiers.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "launchers/recovery.h"
#include "signing/metadata_fields.h"

namespace native_update {
namespace {
using nlohmann::json;

bool is_final(const std::string& phase) { return phase == "confirmed" || phase == "rolled_back"; }

void roll_back(InstallationContext& context, json& journal, const std::filesystem::path& journal_path) {
  // A copy, because the journal is handed on for changes below while this pointer is still to be
  // written to the state files.
  const json previous = journal.at("previous");
  const std::string release_id = optional_text(previous, "release_id");
  // Both identifiers are checked before the first write, so a journal with a bad pointer raises
  // with the database, launchers and state files as they were.
  if (!is_release_identifier(release_id) || !is_release_identifier(optional_text(previous, "data_epoch"))) {
    throw Error("Invalid recovery pointer");
  }
  restore_database_from_journal(context, journal);
  recover_launchers(context.root, journal);
  write_json_file(join_relative(context.root, "state/active.json"), previous);
  write_json_file(join_relative(context.root, "state/native-initial-verified.json"),
                  {{"release_id", release_id}, {"verified", true}});
  if (path_exists(join_relative(context.root, "state/layered.json"))) {
    write_json_file(join_relative(context.root, "state/launchers.json"), previous);
    write_json_file(join_relative(context.root, "state/app-active.json"), previous);
  }
  // Last: until this write the next recovery repeats everything above.
  journal["phase"] = "rolled_back";
  write_json_file(journal_path, journal);
  std::string message = "Previous confirmed version restored";
  // Looked up after the restore, which may have added a copy; the message names the last one in
  // the list.
  if (const json& kept = kept_databases(journal); !kept.empty()) {
    message += "; the database it replaced is kept at " + kept.back().get<std::string>();
  }
  publish_status(context, {{"state", "rolled_back"}, {"release_id", release_id}, {"message", message}});
}

}  // namespace

void recover_interrupted_install(InstallationContext& context) {
  recover_release_repair(context);
  recover_launcher_journal(context.root, join_relative(context.root, "state/launcher-transaction.json"));
  const auto journal_path = join_relative(context.root, "state/transaction.json");
  if (!path_exists(journal_path)) return;
  json journal = read_json_file(journal_path);
  if (is_final(journal.at("phase").get<std::string>())) return;
  roll_back(context, journal, journal_path);
}

}  // namespace native_update
