/*
 * Undoes a launcher replacement from its journal, judging how far each record got by which files
 * exist and whether their digests match. recover_launcher_journal reads the document and skips
 * finished phases, recover_launchers walks the records backwards, and recover_launcher restores
 * one launcher by renames. Since the state is read from the disk each time, an interrupted
 * recovery can be run again.
 */
#include "launchers/recovery.h"

#include <string>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "launchers/launcher_table.h"
#include "launchers/publish.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

bool is_launcher_target(const std::string& target) {
  for (const LauncherPair& pair : kLauncherTable) {
    if (target == pair.target) return true;
  }
  return false;
}

void recover_launcher(const fs::path& root, const json& record) {
  const std::string target_text = required_text(record, "target");
  const std::string backup_text = required_text(record, "backup");
  // Both paths come from a document on disk and decide what gets renamed, so they are limited to
  // the table's targets and the transaction directory.
  if (!is_launcher_target(target_text) || !backup_text.starts_with(kLauncherTransactions)) {
    throw Error("Invalid launcher recovery paths");
  }
  const fs::path target = join_relative(root, target_text);
  const fs::path backup = join_relative(root, backup_text);
  const bool had_original = record.at("had_original").get<bool>();
  const bool backup_exists = had_original && path_exists(backup);

  if (had_original && !backup_exists) {
    // The previous launcher never left its place.
    if (!file_matches(target, record.at("original"))) throw Error("Launcher recovery requires the original backup");
    // A record already recovered ends here too: its backup was renamed back, so the target matches
    // `original` again.
    return;
  }

  // Every check comes before the first move, so a record that cannot be
  // accounted for is left exactly as it was found.
  const bool target_exists = path_exists(target);
  // A missing target passes: the replacement may have stopped after the old launcher moved out and
  // before the new one moved in.
  if (target_exists && !file_matches(target, record.at("replacement"))) {
    throw Error("Launcher changed outside update; recovery stopped");
  }
  if (had_original && !file_matches(backup, record.at("original"))) {
    throw Error("Launcher backup failed integrity check");
  }
  if (target_exists) {
    // publish_file runs without replacing here, so the target's name has to be free before the
    // backup can return.
    const fs::path discard = join_relative(root, target_text + ".discard-" + random_identifier());
    ensure_parent_directories(discard);
    publish_file(target, discard, false);
  }
  // Without an original, the discard above is the whole undo and the target's name stays empty.
  if (had_original) publish_file(backup, target, false);
}

}  // namespace

void recover_launchers(const fs::path& root, const json& host_document) {
  if (!has_member(host_document, "launcher_files")) return;
  const auto records = host_document.at("launcher_files").get<std::vector<json>>();
  for (auto record = records.rbegin(); record != records.rend(); ++record) recover_launcher(root, *record);

  // Comes after the loop, so a record that raises leaves state/launchers.json as it is.
  const fs::path set_record = join_relative(root, kLauncherSetRecord);
  const json previous = host_document.value("previous_launchers", json(nullptr));
  if (!previous.is_null()) {
    write_json_file(set_record, previous);
  } else if (path_exists(set_record) && !platform::delete_file(set_record)) {
    raise_windows_error("remove");
  }
}

void recover_launcher_journal(const fs::path& root, const fs::path& journal_path) {
  if (!path_exists(journal_path)) return;
  json journal = read_json_file(journal_path);
  const std::string phase = optional_text(journal, "phase");
  if (phase == "confirmed" || phase == "rolled_back") return;
  recover_launchers(root, journal);
  // Set last: after a crash before the write, the old phase makes the next call run the recovery
  // again.
  journal["phase"] = "rolled_back";
  write_json_file(journal_path, journal);
}

}  // namespace native_update
