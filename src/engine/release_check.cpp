/*
 * Finds the release an installation should move to and works out which of its files are already on
 * disk. A check takes the update lease, selects a release by the layered or the classic path, and
 * compares its sequence with the active one. A newer release gets a file plan, whose byte totals
 * go into an "available" status; otherwise the status is "current". The classic path also keeps a
 * record per channel of the highest release it accepted, which later selections are measured
 * against.
 */
#include "engine/release_check.h"

#include <string>

#include "engine/layered_selection.h"
#include "engine/update_policy.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "layered/bridge_policy.h"
#include "layered/layered_state.h"
#include "signing/release_manifest.h"
#include "signing/trusted_chain.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kCurrentSchema = 17;

bool is_layered(const InstallationContext& context) {
  return path_exists(join_relative(context.root, kLayeredStateFile));
}

// The rollback rules, in this order, against the highest release accepted on
// the channel (or the active one when none was recorded yet).
void check_against_history(const json& release, const json& highest, const json& active) {
  const std::uint64_t sequence = read_unsigned(release, "sequence");
  const std::uint64_t highest_sequence = read_unsigned(highest, "sequence");
  const std::uint64_t active_sequence = read_unsigned(active, "sequence");
  // With 12 recorded as highest and 10 active, a release 11 is refused although it is newer than
  // the active one; 12 goes on to the checks below.
  if (sequence < highest_sequence || sequence < active_sequence) throw Error("Release rollback rejected");
  if (active_sequence < sequence && release.at("release_id") == active.at("release_id")) {
    throw Error("Active release identity reused; versions are immutable");
  }
  // The same sequence offered again is the ordinary case when nothing new is out, so it passes if
  // it is the same release. A record without a manifest_hash is compared by release_id alone.
  if (sequence == highest_sequence) {
    const bool other_id = highest.at("release_id") != release.at("release_id");
    const bool other_bytes = has_member(highest, "manifest_hash") && highest["manifest_hash"] != release.at("_raw_hash");
    if (other_id || other_bytes) throw Error("Release sequence reused");
  }
  // Compared with the active release, not the highest recorded one, since the active release is
  // what the installation moves from.
  if (release.at("data_epoch") != active.at("data_epoch")) {
    throw Error("Database compatibility epoch changed; use a full installer");
  }
}

json select_classic_release(InstallationContext& context) {
  const json& install = context.install_document;
  const std::string channel = install.value("channel", std::string("stable"));
  const std::string platform = install.value("platform", std::string("windows-x64"));
  const std::string base_url = install.at("base_url").get<std::string>();

  json release = load_trusted_target(context, base_url, channel, TargetMode::release);
  validate_release_manifest(release, platform, channel, join_relative(context.root, "versions"));
  const json active = read_active_pointer(context);

  const fs::path record_path = join_relative(context.root, "state/highest-" + channel + ".json");
  // The record belongs to one channel, so a channel without one is measured against the active
  // release alone.
  const json highest = path_exists(record_path) ? read_json_file(record_path) : release_identity(active);
  check_against_history(release, highest, active);

  json record = release_identity(release);
  record["manifest_hash"] = release.at("_raw_hash");
  // Written once every check has passed, so a refused release leaves the record alone. It is
  // written at selection, not after an install: once 12 is accepted, 11 is refused even if 12 was
  // never installed.
  write_json_file(record_path, record);
  // The hash served the history check and the record; callers get the document without this extra
  // member.
  release.erase("_raw_hash");
  return release;
}

}  // namespace

json select_release(InstallationContext& context) {
  if (is_layered(context)) return select_layered_release(context);
  return select_classic_release(context);
}

FilePlan plan_release_files(InstallationContext& context, const json& release) {
  const json active = read_active_pointer(context);
  return plan_release_files_from(context, release,
                                 join_relative(context.root, "versions/" + required_text(active, "release_id")));
}

// Gives one planned file per manifest entry, in manifest order. Each holds a pointer into
// `release`, so that document must outlive the plan and stay unchanged.
FilePlan plan_release_files_from(InstallationContext& context, const json& release, const fs::path& installed_dir) {
  const fs::path objects = join_relative(context.root, "cache/objects");
  // Each directory inspected once for the plan instead of along its path per
  // file; nothing asked of a file whose directory is not there.
  InspectedDirectories directories;

  FilePlan plan;
  const json& files = release.at("files");
  plan.reserve(files.size());
  control_check(context);
  for (const json& entry : files) {
    // Reading the control document for each file would cost more than the file.
    transfer_control_check(context);
    bool installed_directory = false;
    bool cache_directory = false;
    // An installed file is looked up by its path and a cached one by its digest, so a file that
    // moved to another path in this release is reused only if the cache holds it.
    const fs::path installed = directories.join(installed_dir, required_text(entry, "path"), &installed_directory);
    const fs::path cached = directories.join(objects, required_text(entry, "sha256"), &cache_directory);
    // The source stays empty when neither place has a matching file, which is how plan_bytes
    // recognises a file still to be fetched.
    PlannedFile planned{&entry, {}};
    if (installed_directory && verified_file_matches(context, installed, entry)) {
      planned.source = installed.native();
      log_decision(context, "file " + required_text(entry, "path") + " reused from versions/" + path_to_utf8(installed_dir.filename()));
    } else if (cache_directory && verified_file_matches(context, cached, entry)) {
      planned.source = cached.native();
      log_decision(context, "file " + required_text(entry, "path") + " reused from the cache");
    }
    plan.push_back(std::move(planned));
  }
  return plan;
}

// Counts entries, not distinct objects: with a 100-byte file installed and two missing 50-byte
// entries sharing one digest, the result is 100 for missing files and 200 for all. fetch_objects
// counts shared objects the same way, so its progress can reach this total.
std::uint64_t plan_bytes(const FilePlan& plan, bool missing_only) {
  std::uint64_t total = 0;
  for (const PlannedFile& file : plan) {
    if (!missing_only || file.source.empty()) total += read_unsigned(*file.entry, "size");
  }
  return total;
}

json check_for_update(InstallationContext& context) {
  // Held until the function returns, which covers the selection (select_layered_release requires
  // this lock) and the published status.
  const InstallationLease lease = acquire_lease(context, "state/update.lock");
  // Clears an action left from before, so that an old request does not end this new check.
  write_json_file(join_relative(context.root, "state/control.json"), {{"action", ""}});
  publish_status(context, {{"state", "checking"}});

  const json release = select_release(context);
  const json active = read_active_pointer(context);
  const bool layered = is_layered(context);
  json result;
  // An equal sequence means there is nothing to install: the layered path returns a copy of the
  // active pointer then, and the classic path has already refused anything lower.
  if (read_unsigned(active, "sequence") < read_unsigned(release, "sequence")) {
    log_decision(context, "release " + required_text(release, "release_id") + " (sequence " +
                              std::to_string(read_unsigned(release, "sequence")) + ") chosen over the active " +
                              required_text(active, "release_id"));
    const FilePlan plan = plan_release_files(context, release);
    const std::uint64_t download_bytes = plan_bytes(plan, true);
    result = {{"state", "available"},
              {"release_id", release.at("release_id")},
              {"version", release.at("version")},
              {"kind", release.value("kind", std::string("application"))},
              {"notes", release.value("notes", std::string())},
              {"download_bytes", download_bytes},
              {"install_bytes", plan_bytes(plan, false)},
              {"total_bytes", download_bytes},
              {"done_bytes", 0}};
    // Members of the view replace those of the same name set above.
    if (layered) result.update(build_release_view(context, release));
  } else {
    log_decision(context, "no release newer than the active " + required_text(active, "release_id"));
    result = {{"state", "current"},
              {"release_id", active.at("release_id")},
              {"version", required_text(active, "version")},
              {"download_bytes", 0},
              {"total_bytes", 0},
              {"done_bytes", 0}};
    if (layered) {
      const json state = load_layered_state(context);
      // True only while the layered state's source is still the active release and its schema
      // differs from 17. A state without source_schema counts as 17, and its "source" is then not
      // read.
      result["preserving_legacy_database"] =
          optional_integer(state, "source_schema", kCurrentSchema) != kCurrentSchema && state.at("source") == active;
      result.update(build_release_view(context, json::object()));
    }
  }
  publish_status(context, result);
  return result;
}

}  // namespace native_update
