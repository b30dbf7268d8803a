/*
 * Checks the active release, and the release the launchers come from, against their records and
 * rebuilds what differs. A version directory is not mended in place: a complete copy is staged
 * from verified files and then swapped in by two moves, with the damaged directory kept aside.
 * Launchers come last, because they are copied out of a version directory that must already be
 * right. Version and launcher repairs each have a journal, and recovery works from these journals,
 * both at the start of a new run and when a repair step fails.
 */
#include "engine/release_repair.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/exclusive_use.h"
#include "engine/installed_release.h"
#include "engine/object_fetch.h"
#include "engine/release_check.h"
#include "engine/release_download.h"
#include "engine/release_staging.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/identifiers.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "launchers/publish.h"
#include "launchers/recovery.h"
#include "launchers/replacement.h"
#include "layered/layered_state.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// Paths gathered for the final result, relative to the installation root. The members start as
// arrays so that a run with nothing to do reports empty lists instead of null.
struct Report {
  json restored = json::array();
  json set_aside = json::array();
  json kept = json::array();
};

// One version repair: its journal and the places it names.
struct VersionRepair {
  // The phase goes from "staging" to "switching" to "confirmed"; a recovery that finds the copy
  // unfinished writes "rolled_back" instead.
  json journal;
  fs::path journal_path;
  fs::path directory;  // versions/<release_id>
  fs::path staging;    // staging/<id>
  fs::path set_aside;  // versions/.damaged/<release_id>-<n>
};

// The places of a journal, refusing one whose names could lead anywhere
// else: a recovery moves whole directories by them.
VersionRepair version_repair_of(const InstallationContext& context, json journal) {
  const std::string release_id = optional_text(journal, "release_id");
  const std::string id = optional_text(journal, "id");
  const std::string set_aside = optional_text(journal, "set_aside");
  const std::string damaged_prefix = std::string(kDamagedVersions) + "/" + release_id + "-";
  // At least one digit and nothing but digits must follow the prefix. For release r5, a name
  // ending in "r5-12" passes, while "r5-" and "r5-1/x" are refused.
  const bool digits = set_aside.size() > damaged_prefix.size() &&
                      set_aside.find_first_not_of("0123456789", damaged_prefix.size()) == std::string::npos;
  // No path is built before this test. The version and staging directories are derived from the
  // two identifiers, so the journal cannot name them freely.
  if (!is_release_identifier(release_id) || !is_release_identifier(id) || !set_aside.starts_with(damaged_prefix) ||
      !digits) {
    throw Error("Invalid version repair journal");
  }
  fs::path journal_path = join_relative(context.root, kVersionRepairJournal);
  fs::path directory = join_relative(context.root, "versions/" + release_id);
  fs::path staging = join_relative(context.root, "staging/" + id);
  fs::path aside = join_relative(context.root, set_aside);
  return {.journal = std::move(journal),
          .journal_path = std::move(journal_path),
          .directory = std::move(directory),
          .staging = std::move(staging),
          .set_aside = std::move(aside)};
}

// Memory changes before the file does, so after a failed write the two may differ. Recovery
// therefore reads the journal from disk again and does not rely on this object.
void set_phase(VersionRepair& repair, const char* phase) {
  repair.journal["phase"] = phase;
  write_json_file(repair.journal_path, repair.journal);
}

// The two moves that put a complete copy in place, each made only if it has
// not been yet, so that a recovery can repeat them after a crash anywhere.
// REQUIRES: the journal is "switching" (the copy was complete and durable).
void switch_to_copy(const VersionRepair& repair) {
  if (!path_exists(repair.staging)) return;  // the copy is in place
  // The directory is missing here when a crash came between the two moves, or when the version was
  // absent from the start. In both cases only the second move is left to make.
  if (path_exists(repair.directory)) {
    ensure_parent_directories(repair.set_aside);
    publish_file(repair.directory, repair.set_aside, /*replace_existing=*/false);
  }
  publish_file(repair.staging, repair.directory, /*replace_existing=*/false);
}

// Goes by the recorded phase: "switching" is carried forward to the new copy, a finished journal
// is left alone, and any other phase counts as not yet switched, so only the journal changes.
void recover_version_repair(InstallationContext& context) {
  const fs::path path = join_relative(context.root, kVersionRepairJournal);
  if (!path_exists(path)) return;
  json journal = read_json_file(path);
  const std::string phase = optional_text(journal, "phase");
  if (phase == "confirmed" || phase == "rolled_back") return;
  VersionRepair repair = version_repair_of(context, std::move(journal));
  if (phase == "switching") {
    switch_to_copy(repair);
    log_decision(context, "interrupted repair of " + path_to_utf8(repair.directory.filename()) + " completed");
    // Written after the moves. A crash just before this line makes the next recovery call
    // switch_to_copy again, which finds the staging directory gone and does nothing.
    set_phase(repair, "confirmed");
    return;
  }
  // Still copying: nothing installed had changed.
  set_phase(repair, "rolled_back");
}

// The objects of `missing` brought into the cache; a file that cannot be
// fetched is named, with its release.
void fetch_missing(InstallationContext& context, const std::string& release_id,
                   const std::vector<const json*>& missing, std::uint64_t total) {
  // Returning before the endpoint is built lets a repair made wholly from local copies run without
  // a usable server address.
  if (missing.empty()) return;
  const UpdateEndpoint endpoint = object_endpoint(context, read_state_or_empty(context, kLayeredStateFile));
  const auto progress = [&](std::uint64_t done) {
    publish_status(context, {{"state", "repairing"},
                             {"release_id", release_id},
                             {"total_bytes", total},
                             {"done_bytes", done}});
  };
  progress(0);
  const json* failed = nullptr;
  try {
    // No patch plan is passed, so repair fetches without patches. The last argument receives the
    // entry that failed, which the handler below uses to name the file.
    fetch_objects(context, endpoint, missing, progress, nullptr, &failed);
  } catch (const Cancelled&) {
    // Handled ahead of the general case so that a cancellation keeps its type and is not reworded
    // as a damaged file.
    throw;
  } catch (const std::exception& error) {
    // With no entry to blame, the original error goes on unchanged.
    if (failed == nullptr) throw;
    throw Error("Cannot restore damaged file " + required_text(*failed, "path") + " of release " + release_id + ": " +
                error.what());
  }
  flush_published_directory(join_relative(context.root, "cache/objects"));
}

// Copies the unlisted files a release allows from the damaged directory into
// the new one: nothing signs them, and something else may need them.
void carry_over(const fs::path& directory, const std::vector<std::string>& files, const fs::path& staging) {
  for (const std::string& file : files) {
    const fs::path copy = join_relative(staging, file);
    ensure_parent_directories(copy);
    // The copy fails if the name is already staged, so an unlisted file cannot take the place of a
    // verified one. Each copy is flushed because the "switching" phase promises a durable
    // directory.
    if (!platform::copy_file_no_replace(join_relative(directory, file), copy) || !platform::flush_existing_file(copy)) {
      raise_windows_error("Copy " + file + " into the repaired directory");
    }
  }
  if (!files.empty() && !platform::flush_directory(staging)) raise_windows_error("Flush staged directory");
}

// Restores the version directory of `release` from verified copies, the
// damaged one kept aside.
void restore_version(InstallationContext& context, const json& release, const ReleaseDamage& damage,
                     Report& report) {
  const std::string release_id = required_text(release, "release_id");
  const std::string id = random_identifier();
  // Uses the same validation as recovery, so a journal that recovery would refuse fails here,
  // before anything is written. The set-aside name is fixed now and recorded, because a recovery
  // after a crash must move the directory to that same place.
  VersionRepair repair = version_repair_of(context, {{"id", id},
                                                     {"release_id", release_id},
                                                     {"set_aside", damaged_directory_name(context, release_id)},
                                                     {"phase", "staging"}});
  // The damaged directory is itself a source: its files that still match their entries are copied,
  // and only those found neither there nor in the cache are downloaded.
  FilePlan plan = plan_release_files_from(context, release, repair.directory);
  std::vector<const json*> missing;
  for (const PlannedFile& file : plan) {
    if (file.source.empty()) missing.push_back(file.entry);
  }
  const std::uint64_t download_bytes = plan_bytes(plan, true);
  // The whole release is staged again, however small the damage. For 300 MB with 20 MB to download
  // this asks for 320 MB plus the margin.
  ensure_staging_space(context, plan_bytes(plan, false) + download_bytes);

  // On disk before staging begins, so that an interruption leaves a record. While the phase is
  // "staging", the installed directory is only read.
  write_json_file(repair.journal_path, repair.journal);
  try {
    fetch_missing(context, release_id, missing, download_bytes);
    const fs::path objects = join_relative(context.root, "cache/objects");
    for (PlannedFile& file : plan) {
      // After this loop no element is without a source, so staging can copy the complete release
      // from local files.
      if (file.source.empty()) file.source = join_relative(objects, required_text(*file.entry, "sha256")).native();
    }
    stage_release_files(context, plan, repair.staging);
    // Has to precede the switch, which moves the damaged directory away from this path.
    carry_over(repair.directory, damage.allowed, repair.staging);
    // This write decides the outcome of a failure: before it, recovery rolls the repair back;
    // after it, recovery completes the switch.
    set_phase(repair, "switching");
    switch_to_copy(repair);
    set_phase(repair, "confirmed");
  } catch (...) {
    // The original error is rethrown even if recovery completes the switch. An error raised by the
    // recovery itself takes its place.
    recover_release_repair(context);
    throw;
  }

  const std::string directory = "versions/" + release_id + "/";
  for (const json* entry : damage.differing) {
    const std::string path = directory + required_text(*entry, "path");
    report.restored.push_back(path);
    log_decision(context, "restored " + path);
  }
  for (const std::string& unlisted : damage.unlisted) {
    report.set_aside.push_back(directory + unlisted);
    log_decision(context, "moved away " + report.set_aside.back().get<std::string>() +
                              ", which the release does not list");
  }
  // An absent directory left nothing to move aside, so the name reserved in the journal was not
  // used.
  if (!damage.absent) {
    report.kept.push_back(required_text(repair.journal, "set_aside"));
    log_decision(context, "the damaged directory is kept as " + required_text(repair.journal, "set_aside"));
  }
}

// The entries of `release` for the launcher table's rows that it lists.
std::vector<std::pair<LauncherPair, const json*>> launcher_entries(const json& release) {
  // The pointers lead into release, which must outlive the result. A table row whose path the
  // release does not list gives no element, so its launcher is not compared.
  std::vector<std::pair<LauncherPair, const json*>> entries;
  for (const LauncherPair& pair : kLauncherTable) {
    for (const json& entry : release.at("files")) {
      if (required_text(entry, "path") == pair.release_path) {
        entries.emplace_back(pair, &entry);
        break;
      }
    }
  }
  return entries;
}

// Replaces the launchers that differ from `release`'s with copies from its
// (verified) version directory.
void restore_launchers(InstallationContext& context, const json& release, Report& report) {
  // This list decides whether to act and what to report; replace_launchers is handed the whole
  // release, not these names.
  std::vector<std::string> differing;
  for (const auto& [pair, entry] : launcher_entries(release)) {
    if (!file_matches(join_relative(context.root, pair.target), *entry)) differing.emplace_back(pair.target);
  }
  if (differing.empty()) return;

  const std::string release_id = required_text(release, "release_id");
  const fs::path set_record = join_relative(context.root, kLauncherSetRecord);
  // Read before the replacement so that the same content can be written back afterwards. Null
  // marks that there was no record, and then none is written back.
  const json recorded = path_exists(set_record) ? read_json_file(set_record) : json(nullptr);
  json journal = {{"release_id", release_id}, {"phase", "replacing"}};
  const fs::path journal_path = join_relative(context.root, kLauncherRepairJournal);
  try {
    replace_launchers(context.root, join_relative(context.root, "versions/" + release_id), release, journal,
                      journal_path);
    // The launchers change, not what the record says of them: a layered
    // installation names its application release there.
    if (!recorded.is_null()) write_json_file(set_record, recorded);
    // Confirmed only once the record is back, so an interruption before this point still leaves
    // the journal open for recovery.
    journal["phase"] = "confirmed";
    write_json_file(journal_path, journal);
  } catch (...) {
    // Covers both journals, but the version journal is absent or finished by now, so in effect
    // only the launcher journal is acted on.
    recover_release_repair(context);
    throw;
  }
  for (const std::string& target : differing) {
    report.restored.push_back(target);
    std::string line = "restored launcher " + target;
    line += " from release " + release_id;
    log_decision(context, line);
  }
}

// The release whose launchers are installed: the layered state's bridge
// component (which the layered state holds the launchers to), else the
// release state/launchers.json names.
std::string launcher_release_id(const InstallationContext& context) {
  const json layered = read_state_or_empty(context, kLayeredStateFile);
  // A layered state settles the answer even when it names no bridge; the launcher record is then
  // not consulted, and the caller skips the launchers if the result is empty.
  if (!layered.empty()) return optional_text(layered, "bridge_id");
  return optional_text(read_state_or_empty(context, std::string(kLauncherSetRecord)), "release_id");
}

// Checks one release's directory and restores it when it differs; the
// record, or an empty object when there is none.
json check_release(InstallationContext& context, const std::string& release_id, Report& report) {
  json record = is_release_identifier(release_id) ? native_release_record(context, release_id) : json::object();
  // Without a record there is nothing to compare with or restore from. The empty result also makes
  // the caller leave this release's launchers alone.
  if (record.empty()) {
    log_decision(context, "release " + release_id + " has no native-release record; its files are not checked");
    return record;
  }
  publish_status(context, {{"state", "verifying_installation"}, {"release_id", release_id}});
  const fs::path directory = join_relative(context.root, "versions/" + release_id);
  const ReleaseDamage damage = inspect_installed_release(context, directory, record);
  if (!damage.any()) {
    log_decision(context, "versions/" + release_id + " matches its signed release");
    return record;
  }
  log_decision(context, "versions/" + release_id + " differs from its signed release: " +
                            std::to_string(damage.differing.size()) + " missing or changed, " +
                            std::to_string(damage.unlisted.size()) + " unlisted");
  restore_version(context, record, damage, report);
  // Valid after a restoration too: restore_version throws on failure, so on return the directory
  // was rebuilt from this record.
  return record;
}

}  // namespace

json repair_installed_release(InstallationContext& context) {
  const ExclusiveUse use = take_exclusive_use(context, "Application is running; close it normally before repairing");
  // An interrupted repair is settled first. Otherwise the inspection could meet a half-switched
  // directory, and a new journal would overwrite the one needed to finish it.
  recover_release_repair(context);
  const std::string active_id = required_text(read_active_pointer(context), "release_id");
  Report report;
  const json active_release = check_release(context, active_id, report);
  const std::string launcher_id = launcher_release_id(context);
  if (!launcher_id.empty()) {
    // The active release has already been checked, so it is not inspected twice. With r5 active
    // and launchers from r4, both directories are checked, r5 first, and the launchers are
    // compared with r4.
    const json other = launcher_id == active_id ? json::object() : check_release(context, launcher_id, report);
    const json& launcher_release = launcher_id == active_id ? active_release : other;
    if (!launcher_release.empty()) restore_launchers(context, launcher_release, report);
  }
  // Worked out before the lists are moved into the result, after which their contents can no
  // longer be relied on.
  const bool repaired = !report.restored.empty() || !report.set_aside.empty();
  json result = {{"state", repaired ? "repaired" : "verified"},
                 {"release_id", active_id},
                 {"restored", std::move(report.restored)},
                 {"set_aside", std::move(report.set_aside)},
                 {"kept", std::move(report.kept)}};
  publish_status(context, result);
  return result;
}

// The version part returns at once when its journal is absent or finished, so this can run at the
// start of each repair and again from a failed one. If it throws, the launcher journal is not
// reached.
void recover_release_repair(InstallationContext& context) {
  recover_version_repair(context);
  recover_launcher_journal(context.root, join_relative(context.root, kLauncherRepairJournal));
}

// Gathers the ids named by the active records, the layered state and the two transaction records,
// including the previous releases they mention. A release named in several places appears once.
std::set<std::string> releases_in_use(const InstallationContext& context) {
  std::set<std::string> in_use;
  const auto add = [&](const json& document, const char* member) {
    // An empty id is dropped, so the result holds no blank entry that could be taken for a
    // release.
    const std::string id = optional_text(document, member);
    if (!id.empty()) in_use.insert(id);
  };
  for (const char* record : {"state/active.json", "state/app-active.json", "state/launchers.json",
                             "state/updater-active.json"}) {
    add(read_state_or_empty(context, record), "release_id");
  }
  const json layered = read_state_or_empty(context, kLayeredStateFile);
  add(layered, "bridge_id");
  add(layered, "previous_bridge_id");
  if (has_member(layered, "source")) add(layered.at("source"), "release_id");
  const json transaction = read_state_or_empty(context, "state/transaction.json");
  // The nested document is looked up only when present, since at() throws on a missing member.
  if (has_member(transaction, "previous")) add(transaction.at("previous"), "release_id");
  const json bridge = read_state_or_empty(context, "state/bridge-transaction.json");
  add(bridge, "bridge_id");
  if (has_member(bridge, "source")) add(bridge.at("source"), "release_id");
  return in_use;
}

// Takes the lowest free number: with "-1" and "-2" on disk the answer ends in "-3". Nothing is
// created here, so the name stays free only while no one else makes that directory;
// restore_version runs under exclusive use.
std::string damaged_directory_name(const InstallationContext& context, const std::string& release_id) {
  for (std::uint64_t n = 1;; ++n) {
    std::string name = std::string(kDamagedVersions) + "/" + release_id + "-" + std::to_string(n);
    if (!path_exists(join_relative(context.root, name))) return name;
  }
}

}  // namespace native_update
