/*
 * Opens an installation and provides the operations that work on its context: reading state files,
 * publishing status, stopping on request and checking files against their expected size and
 * digest. open_installation fills the context that the others share. The control checks turn a
 * cancel flag or control file into a published state followed by a Cancelled exception. The file
 * checks remember the identity a file had when it matched, so an unchanged file need not be hashed
 * twice in one run.
 */
#include "installation/installation.h"


#include "foundation/clock.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/identifiers.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/errors.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kDownloadPublishIntervalMs = 250;
constexpr std::uint64_t kTransferControlIntervalMs = 100;

// Whether this run found `path` to match `entry` and `identity` is the one it had then.
bool verified_as(const InstallationContext& context, const fs::path& path, const json& entry,
                 const platform::FileIdentity& identity) {
  const auto verified = context.verified_files.find(path.native());
  // The digest is compared as well because another entry may expect different content at the same
  // path; the identity shows whether the file has changed since it was hashed.
  return verified != context.verified_files.end() && verified->second.sha256 == required_text(entry, "sha256") &&
         verified->second.identity == identity && identity.size == read_unsigned(entry, "size");
}

// The status record again, with another state.
void publish_stop(InstallationContext& context, const char* state) {
  // Copying the last record keeps its other fields, such as byte counts, next to the new state. It
  // is published before the throw, because the exception is the same for a pause and a cancel and
  // only the record tells them apart.
  json record = context.current_status;
  record["state"] = state;
  publish_status(context, std::move(record));
  throw Cancelled();
}

}  // namespace

InstallationContext open_installation(const fs::path& root, bool allow_local_http, ProgressReceiver progress_receiver,
                                      const std::atomic<bool>* cancel_flag) {
  InstallationContext context;
  context.root = normalise_path(root);
  context.inspected_root = inspect_existing_directory(context.root);
  context.state_dir = join_relative(context.root, "state");
  context.inspected_state = inspect_existing_directory(context.state_dir);
  context.progress_receiver = std::move(progress_receiver);
  // Only the pointer is kept: the flag must outlive the context. Null means that no flag is
  // watched.
  context.cancel_flag = cancel_flag;
  context.allow_local_http = allow_local_http;
  const fs::path install_path = join_relative(context.root, "state/install.json");
  context.install_document = read_json_file(install_path);
  const std::uint64_t protocol =
      reading_document(path_to_utf8(install_path), [&] { return read_unsigned(context.install_document, "protocol"); });
  // Checked before the context is handed out, so no caller works on a layout with another protocol
  // number.
  if (protocol != 1) throw Error("Unsupported installation protocol");
  return context;
}

json read_state_or_empty(const InstallationContext& context, std::string_view relative) {
  const fs::path path = join_relative(context.root, relative);
  // Only absence becomes an empty object; whatever read_json_file raises for an existing file
  // reaches the caller.
  if (!path_exists(path)) return json::object();
  return read_json_file(path);
}

json read_active_pointer(const InstallationContext& context) {
  const fs::path path = join_relative(context.root, "state/active.json");
  json active = read_json_file(path);
  reading_document(path_to_utf8(path), [&] {
    const bool identifiers_valid = is_release_identifier(optional_text(active, "release_id")) &&
                                   is_release_identifier(optional_text(active, "data_epoch"));
    // Unlike read_state_or_empty, nothing is defaulted here: the sequence must be at least 1 and
    // both identifiers well formed, or the pointer is refused.
    if (read_unsigned(active, "sequence") == 0 || !identifiers_valid) {
      throw Error("Invalid active installation pointer");
    }
  });
  return active;
}

void control_check(InstallationContext& context) {
  // The flag comes first as it needs no disk access.
  if (context.cancel_flag != nullptr && context.cancel_flag->load()) publish_stop(context, "cancelled");
  if (context.control_path.empty()) context.control_path = join_relative(context.root, "state/control.json");
  if (!path_exists(context.control_path)) return;
  // An action other than these two lets the work go on.
  const std::string action = optional_text(read_json_file(context.control_path), "action");
  if (action == "pause") publish_stop(context, "paused");
  if (action == "cancel") publish_stop(context, "cancelled");
}

// For calls from within a transfer: the flag is tested on each call, the control file at most once
// per interval. After a read at 1000 ms, a call at 1099 returns early and one at 1100 reads again.
void transfer_control_check(InstallationContext& context) {
  if (context.cancel_flag != nullptr && context.cancel_flag->load()) publish_stop(context, "cancelled");
  const std::uint64_t now = context.clock();
  if (context.last_control_read && now - *context.last_control_read < kTransferControlIntervalMs) return;
  context.last_control_read = now;
  control_check(context);
}

void publish_status(InstallationContext& context, json record) {
  const std::uint64_t now = context.clock();
  // Transfers report every 50 ms; a record is a durable write.
  if (const std::string state = optional_text(record, "state"); state == "downloading" || state == "repairing") {
    // With both counters absent this is 0 >= 0, so such a record counts as finished and is not
    // held back by the interval.
    const bool finished = record.value("done_bytes", std::uint64_t{0}) >= record.value("total_bytes", std::uint64_t{0});
    // A record dropped here reaches neither the file, the receiver nor `current_status`. After one
    // at 1000 ms, an unfinished one at 1200 is dropped and one at 1250 goes out.
    if (now - context.last_download_publish < kDownloadPublishIntervalMs && !finished) return;
    // The last bytes are often counted before the transfers have ended: the
    // same finished record is written once.
    json previous = context.current_status;
    // These two fields are added below, so the incoming record does not have them yet and the
    // comparison would fail.
    previous.erase("at");
    previous.erase("engine");
    if (finished && previous == record) return;
    context.last_download_publish = now;
  }
  record["at"] = unix_time_now();
  record["engine"] = "native-cpp";
  context.current_status = record;
  write_json_file(join_relative(context.root, "state/update-status.json"), record);
  // Called after the write, so the receiver hears only of records already stored.
  if (context.progress_receiver) context.progress_receiver(record);
}

// Separates three outcomes: a missing or different file gives no match, a file that cannot be
// opened for another reason raises, and a match carries an identity only if the file stayed
// unchanged while it was hashed.
FileMatch match_file(const fs::path& path, const json& entry) {
  FileMatch match;
  platform::File file;
  if (!platform::open_for_reading(path, &file)) {
    // Read at once, before another system call can replace it.
    const std::uint32_t error = platform::last_error();
    if (error == platform::kFileNotFound || error == platform::kPathNotFound) return match;
    // Not a regular file (a directory, say) matches nothing either.
    if (error == platform::kAccessDenied && !fs::is_regular_file(path_status(path))) return match;
    // Raising keeps an unreadable file from being taken for a damaged one.
    raise_windows_error("Cannot hash file");
  }
  platform::FileIdentity before;
  // Of another size: no need to read it.
  if (!file.identity(&before) || before.size != read_unsigned(entry, "size")) return match;
  match.matches = sha256_open_file_hex(file) == required_text(entry, "sha256");
  platform::FileIdentity after;
  // If the identity moved during hashing, the match still stands but has no identity, so
  // remember_match does not record it.
  if (match.matches && file.identity(&after) && after == before) match.identity = after;
  return match;
}

void remember_match(InstallationContext& context, const fs::path& path, const json& entry, const FileMatch& match) {
  if (match.identity) context.verified_files[path.native()] = {*match.identity, required_text(entry, "sha256")};
}

bool verified_file_matches(InstallationContext& context, const fs::path& path, const json& entry) {
  platform::FileIdentity before;
  const bool known = platform::file_identity(path, &before);
  const std::uint32_t error = known ? 0 : platform::last_error();
  // A file that is not there matches nothing; the join has just inspected the path.
  if (error == platform::kFileNotFound || error == platform::kPathNotFound) return false;
  // The only path that skips hashing. When the identity could not be read for a reason other than
  // absence, match_file decides.
  if (known && verified_as(context, path, entry, before)) return true;
  const FileMatch match = match_file(path, entry);
  remember_match(context, path, entry, match);
  return match.matches;
}

// Never hashes: false means "not known to match", not "damaged". The map is searched first so that
// an unknown path costs no file access.
bool already_verified(const InstallationContext& context, const fs::path& path, const json& entry) {
  if (!context.verified_files.contains(path.native())) return false;
  platform::FileIdentity identity;
  return platform::file_identity(path, &identity) && verified_as(context, path, entry, identity);
}

// Takes the caller's word that the content matches `entry`; nothing is hashed here. Without an
// identity nothing is stored, which only costs a later hash.
void remember_verified_file(InstallationContext& context, const fs::path& path, const json& entry) {
  platform::FileIdentity identity;
  if (platform::file_identity(path, &identity)) {
    context.verified_files[path.native()] = {identity, required_text(entry, "sha256")};
  }
}

void log_decision(const InstallationContext& context, const std::string& line) {
  if (context.log_sink) context.log_sink(line);
}

}  // namespace native_update
