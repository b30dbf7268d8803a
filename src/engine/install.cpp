#include "engine/install.h"

#include <exception>
#include <string>
#include <vector>

#include "database/snapshot.h"
#include "engine/exclusive_use.h"
#include "engine/installed_release.h"
#include "engine/recovery.h"
#include "engine/release_check.h"
#include "engine/release_download.h"
#include "engine/release_repair.h"
#include "engine/release_staging.h"
#include "engine/update_policy.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/publish.h"
#include "launchers/replacement.h"
#include "layered/bridge_policy.h"
#include "layered/release_hashes.h"
#include "platform/files.h"
#include "runtime/health_check.h"
#include "signing/release_manifest.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// What the transaction works on once the refusals have passed.
struct Transaction {
  InstallationContext& context;
  json release;
  FilePlan plan;
  json journal;
  fs::path journal_path;
  fs::path staging;
  fs::path version_directory;
  bool layered = false;
};

bool is_bridge_release(const json& release) { return optional_text(release, "kind") == "updater_bridge"; }

// Everything that may refuse the install before anything is written.
// Returns the plan, whose every file has a verified local source.
FilePlan check_prepared_release(InstallationContext& context, const json& release, bool layered) {
  if (layered) {
    const json settings = read_json_file(join_relative(context.root, "state/ready-settings.json"));
    const json policy = read_json_file(join_relative(context.root, "state/update-policy.json"));
    const std::uint64_t revision = has_member(policy, "update_revision") ? read_unsigned(policy, "update_revision") : 0;
    if (read_unsigned(settings, "revision") != revision) {
      throw Error("Update settings changed; check and download again");
    }
  }
  if (read_json_file(join_relative(context.root, "state/ready.json")) != release) {
    throw Error("Release changed; check and download again");
  }
  require_cross_track_consent(context, release);
  if (read_unsigned(read_active_pointer(context), "sequence") >= read_unsigned(release, "sequence")) {
    throw Error("Candidate is not newer");
  }
  FilePlan plan = plan_release_files(context, release);
  for (const PlannedFile& file : plan) {
    if (file.source.empty()) throw Error("Verified download is missing");
  }
  ensure_staging_space(context, plan_bytes(plan, /*missing_only=*/false));
  return plan;
}

void write_journal(Transaction& transaction) { write_json_file(transaction.journal_path, transaction.journal); }

void set_phase(Transaction& transaction, const char* phase) {
  transaction.journal["phase"] = phase;
  write_journal(transaction);
}

fs::path native_release_record(const Transaction& transaction) {
  return join_relative(transaction.context.root,
                       "state/native-releases/" + required_text(transaction.release, "release_id") + ".json");
}

// The record is written before the move: a record without its
// directory is published again by the next install, while a directory without
// its record could never be reused.
void publish_version(Transaction& transaction) {
  write_json_file(native_release_record(transaction), transaction.release);
  ensure_parent_directories(transaction.version_directory);
  publish_file(transaction.staging, transaction.version_directory, /*replace_existing=*/false);
}

// An existing version directory is reused only when its record names this
// release and it holds exactly the release's files. One that differs (a run
// ended while its files were damaged, say) is set aside and the staged copy
// published in its place, unless the installation runs it or may put it
// back, which is left as it is.
void publish_or_reuse_version(Transaction& transaction) {
  InstallationContext& context = transaction.context;
  const fs::path record_path = native_release_record(transaction);
  const json record = path_exists(record_path) ? read_json_file(record_path) : json();
  const bool identical = record == transaction.release;
  const bool same = !identical && record.is_object() && same_release(record, transaction.release);
  if (!identical && !same) {
    throw Error("Existing release identity cannot be reused for different or unrecorded contents");
  }
  const ReleaseDamage damage = inspect_installed_release(context, transaction.version_directory, transaction.release);
  if (!damage.any()) {
    if (same) write_json_file(record_path, transaction.release);
    return;
  }
  const std::string release_id = required_text(transaction.release, "release_id");
  if (releases_in_use(context).contains(release_id)) {
    if (!damage.differing.empty()) {
      throw Error("Existing version directory differs from signed release: versions/" + release_id + "/" +
                  required_text(*damage.differing.front(), "path"));
    }
    throw Error("Existing release contains unlisted files: versions/" + release_id + "/" + damage.unlisted.front());
  }
  const std::string aside = damaged_directory_name(context, release_id);
  log_decision(context, "versions/" + release_id + " differs from its signed release: moved to " + aside +
                            ", the staged copy takes its place");
  ensure_parent_directories(join_relative(context.root, aside));
  publish_file(transaction.version_directory, join_relative(context.root, aside), /*replace_existing=*/false);
  publish_version(transaction);
}

// Launchers (or, for a layered application release, only their record), the
// active pointer and the records that name the new release.
void switch_to_release(Transaction& transaction) {
  InstallationContext& context = transaction.context;
  const json identity = release_identity(transaction.release);
  if (!transaction.layered || is_bridge_release(transaction.release)) {
    replace_launchers(context.root, transaction.version_directory, transaction.release, transaction.journal,
                      transaction.journal_path);
  } else {
    write_json_file(join_relative(context.root, "state/launchers.json"), identity);
  }
  write_json_file(join_relative(context.root, "state/active.json"), identity);
  if (transaction.layered && !is_bridge_release(transaction.release)) {
    write_json_file(join_relative(context.root, "state/app-active.json"), identity);
  }
  write_json_file(join_relative(context.root, "state/native-initial-verified.json"),
                  {{"release_id", identity["release_id"]}, {"verified", true}});
}

// Everything after the journal exists; a failure here is rolled back.
void run_transaction(Transaction& transaction) {
  InstallationContext& context = transaction.context;
  const std::string release_id = required_text(transaction.release, "release_id");
  const std::string version = required_text(transaction.release, "version");
  stage_release_files(context, transaction.plan, transaction.staging);
  if (path_exists(transaction.version_directory)) {
    publish_or_reuse_version(transaction);
  } else {
    publish_version(transaction);
  }
  snapshot_database_for_install(context, transaction.journal, transaction.release);
  set_phase(transaction, "awaiting_health");
  publish_status(context, {{"state", "verifying"}, {"release_id", release_id}, {"version", version}});
  if (!check_candidate_health(context, transaction.version_directory, required_text(transaction.journal, "id"))) {
    throw Error("Candidate health check failed; previous version retained");
  }
  publish_status(context, {{"state", "updating_launchers"}, {"release_id", release_id}});
  switch_to_release(transaction);
  set_phase(transaction, "awaiting_startup");
}

}  // namespace

json install_release(InstallationContext& context) {
  const ExclusiveUse use = take_exclusive_use(context, "Application is running; close it normally before installing");
  write_json_file(join_relative(context.root, "state/control.json"), {{"action", ""}});
  recover_interrupted_install(context);

  json release = select_release(context);
  const bool layered = path_exists(join_relative(context.root, "state/layered.json"));
  FilePlan plan = check_prepared_release(context, release, layered);

  const std::string id = random_identifier();
  const std::string release_id = required_text(release, "release_id");
  const fs::path staging = join_relative(context.root, "staging/" + id);
  const fs::path version_directory = join_relative(context.root, "versions/" + release_id);
  // An unsafe path fails here, before any change (each is inspected where it
  // is made).
  for (const json& entry : release.at("files")) {
    join_relative_lexically(staging, required_text(entry, "path"));
    join_relative_lexically(version_directory, required_text(entry, "path"));
  }
  Transaction transaction{
      .context = context,
      .release = std::move(release),
      .plan = std::move(plan),
      .journal = {{"id", id}, {"previous", read_active_pointer(context)}, {"target", release_id}, {"phase", "preparing"}},
      .journal_path = join_relative(context.root, "state/transaction.json"),
      .staging = staging,
      .version_directory = version_directory,
      .layered = layered,
  };
  json result = {{"state", "completed"},
                       {"release_id", release_id},
                       {"version", transaction.release.at("version")},
                       {"startup_confirmation_pending", true}};
  // The journal's own write and the result's publication are guarded too: a
  // journal write can fail after its rename (at the directory flush), and an
  // install that reports a failure must not stay switched to the new release.
  try {
    write_journal(transaction);
    run_transaction(transaction);
    publish_status(context, result);
  } catch (...) {
    recover_interrupted_install(context);
    throw;
  }
  return result;
}

}  // namespace native_update
