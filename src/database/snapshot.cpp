#include "database/snapshot.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "database/durable_vfs.h"
#include "database/kept_database.h"
#include "database/location.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// Bytes free for this user on the volume of `directory`; a failed query is
// the file-system error for "space".
std::uint64_t space_available(const fs::path& directory) {
  std::uint64_t bytes = 0;
  if (!platform::available_space(directory, &bytes)) {
    throw fs::filesystem_error("space", directory, platform::system_error_code(platform::last_error()));
  }
  return bytes;
}

constexpr std::int64_t kTargetSchema = 17;

std::string snapshot_relative_path(const json& journal) {
  return "state/database-backups/" + required_text(journal, "id") + "/before.db";
}

bool migration_authorized(const json& release, const json& compatibility) {
  return optional_text(compatibility, "track") == "legacy251" &&
         optional_text(compatibility, "migration") == "legacy251-schema17" &&
         optional_integer(compatibility, "target_schema", -1) == kTargetSchema &&
         optional_text(release, "channel") == "stable";
}

// The database and its write-ahead log: what the copy may have to hold.
std::uint64_t database_footprint(const fs::path& database) {
  std::uint64_t size = fs::file_size(database);
  fs::path wal = database;
  wal += "-wal";
  if (path_exists(wal)) size += fs::file_size(wal);
  return size;
}

// Finishes the backup on any way out; finish() reports how it ended.
class OnlineBackup {
 public:
  OnlineBackup(sqlite3* destination, sqlite3* source)
      : backup_(sqlite3_backup_init(destination, "main", source, "main")) {}
  ~OnlineBackup() {
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
  }
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;

  bool started() const { return backup_ != nullptr; }
  int step() { return sqlite3_backup_step(backup_, kBackupPagesPerStep); }
  int finish() { return sqlite3_backup_finish(std::exchange(backup_, nullptr)); }

 private:
  sqlite3_backup* backup_;
};

// Runs the tasks given (empty ones are skipped), the first on this thread and
// each other on a thread of its own; all have ended when this returns.
// Raises the failure of the earliest task in the list that failed.
void run_together(std::initializer_list<std::function<void()>> tasks) {
  std::vector<const std::function<void()>*> given;
  for (const std::function<void()>& task : tasks) {
    if (task) given.push_back(&task);
  }
  std::vector<std::exception_ptr> failures(given.size());
  const auto run = [&](std::size_t index) {
    try {
      (*given[index])();
    } catch (...) {
      failures[index] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::size_t spawned = 1;
  try {
    for (; spawned < given.size(); ++spawned) threads.emplace_back(run, spawned);
  } catch (const std::system_error&) {
    // No thread for the rest: they run here, after the first.
  }
  for (std::size_t index = 0; index < given.size(); ++index) {
    if (index == 0 || index >= spawned) run(index);
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Removes a database file that nothing names, with its sidecars. Best
// effort: the caller is already failing with a better reason.
void remove_database_files(const fs::path& database) {
  for (const char* suffix : {"", "-journal", "-wal"}) {
    fs::path path = database;
    path += suffix;
    if (path_exists(path)) platform::delete_file(path);
  }
}

// A copy of `live` as it is now that an earlier attempt of this restore made
// but did not get to name (its journal write failed, or the process ended
// first): keep_database_files gives a copy its name last, so such a copy is
// complete. What an attempt left before that name (the copy under its
// temporary name, sidecars without their database) is removed: the live
// database, untouched until a copy is named, holds all of it.
std::optional<std::string> unnamed_copy_of(const InstallationContext& context, const json& journal,
                                           const fs::path& live) {
  const std::string directory = "state/database-backups/" + required_text(journal, "id");
  const json& named = kept_databases(journal);
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(join_relative(context.root, directory))) {
    entries.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end());
  std::optional<std::string> found;
  for (const fs::path& path : entries) {
    const std::string name = path_to_utf8(path.filename());
    const std::size_t end = name.find(".db");
    if (!name.starts_with("kept-") || end == std::string::npos) continue;
    std::string copy = directory;
    copy += '/';
    copy += std::string_view(name).substr(0, end + 3);
    if (name.size() != end + 3) {
      if (!path_exists(join_relative(context.root, copy))) platform::delete_file(path);
    } else if (!found && std::find(named.begin(), named.end(), json(copy)) == named.end() &&
               live_database_matches_kept_copy(live, path)) {
      found = copy;
    }
  }
  return found;
}

// Before a restore writes over `live`, keeps what it holds beside the
// snapshot, unless an earlier attempt of this recovery kept exactly that
// already; the journal names every copy before the restore begins.
void keep_replaced_database(InstallationContext& context, json& journal, const fs::path& live) {
  if (!fs::is_regular_file(path_status(live))) return;
  for (const json& kept : kept_databases(journal)) {
    if (live_database_matches_kept_copy(live, join_relative(context.root, kept.get<std::string>()))) return;
  }
  std::string relative;
  if (std::optional<std::string> unnamed = unnamed_copy_of(context, journal, live)) {
    relative = std::move(*unnamed);
  } else {
    relative = "state/database-backups/" + required_text(journal, "id") + "/kept-" + random_identifier() + ".db";
    const fs::path kept = join_relative(context.root, relative);
    ensure_parent_directories(kept);
    const std::uint64_t needed = database_files_size(live) + kSnapshotSpaceMargin;
    if (const std::uint64_t available = space_available(kept.parent_path()); available < needed) {
      throw Error("Not enough free space to keep the database a restore would replace; nothing was restored\n" +
                  disk_space_hint(needed, available, path_to_utf8(kept.parent_path())));
    }
    keep_database_files(live, kept);
  }
  journal["database_backup"]["kept_databases"].push_back(relative);
  write_json_file(join_relative(context.root, "state/transaction.json"), journal);
  log_decision(context, "kept the database the restore replaces: " + relative);
}

}  // namespace

Connection open_database_for_copy(const fs::path& path, int flags, int busy_timeout_ms) {
  sqlite3* opened = nullptr;
  const int result =
      sqlite3_open_v2(path_to_utf8(path).c_str(), &opened, flags | SQLITE_OPEN_NOMUTEX, durable_vfs_name());
  Connection connection(opened);
  if (result != SQLITE_OK) throw Error("Cannot open database for update backup or recovery");
  sqlite3_busy_timeout(connection.get(), busy_timeout_ms);
  // The integrity checks and the copy read every page: mapped, they read the
  // file cache in place instead of one system call and one copy per page.
  // Advisory: a refusal leaves ordinary reads.
  sqlite3_exec(connection.get(), "PRAGMA mmap_size = 2147418112", nullptr, nullptr, nullptr);
  return connection;
}

void quick_check_database(sqlite3* connection) {
  sqlite3_stmt* prepared = nullptr;
  const int prepare_result = sqlite3_prepare_v2(connection, "PRAGMA quick_check", -1, &prepared, nullptr);
  const Statement statement(prepared);
  if (prepare_result != SQLITE_OK) throw Error("Database integrity check could not start");
  const bool passed = sqlite3_step(statement.get()) == SQLITE_ROW &&
                      sqlite3_column_type(statement.get(), 0) == SQLITE_TEXT &&
                      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)), "ok") == 0;
  if (!passed) throw Error("Database integrity check failed; update cannot continue");
}

void copy_database_consistently(const fs::path& source, const fs::path& destination, const CopyPacing& pacing,
                                CopyFlush flush, const CopyCompanions& companions) {
  // A new destination that nothing names yet may be written before the source
  // is checked, so the source's check can run beside the destination's.
  const bool check_source_after_copy = flush == CopyFlush::caller;
  Connection from;
  const auto check_source = [&] { quick_check_database(from.get()); };
  const auto open_source = [&] {
    from = open_database_for_copy(source, SQLITE_OPEN_READONLY, pacing.busy_timeout_ms);
    // One read transaction from the first read to the last step and the
    // source's check: the copy is the very state that was checked, and a
    // process writing to a database in write-ahead-log mode cannot make the
    // backup start over at every step (which would count as progress for
    // ever). It ends when the source closes.
    if (sqlite3_exec(from.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw Error("Cannot start consistent database snapshot");
    }
  };
  if (check_source_after_copy) {
    open_source();
    // Reading the header starts the transaction; a database too damaged for
    // that gets its check's own verdict.
    if (sqlite3_exec(from.get(), "PRAGMA user_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      check_source();
      throw Error("Cannot start consistent database snapshot");
    }
  } else {
    run_together({companions.beside_source_check, [&] {
                    open_source();
                    check_source();
                  }});
  }
  // Declared after the source, so closed before it.
  const Connection to =
      open_database_for_copy(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, pacing.busy_timeout_ms);
  if (flush == CopyFlush::caller &&
      sqlite3_exec(to.get(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw Error("Cannot start consistent database snapshot");
  }

  OnlineBackup backup(to.get(), from.get());
  if (!backup.started()) throw Error("Cannot start consistent database snapshot");
  std::uint64_t deadline = pacing.clock() + kBackupNoProgressLimitMs;
  int step = SQLITE_OK;
  do {
    step = backup.step();
    if (step == SQLITE_OK) {
      deadline = pacing.clock() + kBackupNoProgressLimitMs;
    } else if (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
      if (pacing.pause) {
        pacing.pause(kBackupBusyPauseMs);
      } else {
        platform::sleep_milliseconds(kBackupBusyPauseMs);
      }
    } else {
      break;
    }
  } while (pacing.clock() < deadline);
  const int finished = backup.finish();
  const bool completed = step == SQLITE_DONE && finished == SQLITE_OK;
  // A source that fails its check fails the copy with that check's text,
  // whenever the check runs.
  if (!completed && check_source_after_copy) check_source();
  if (!completed) throw Error("Consistent database snapshot did not complete; original version retained");
  // Starting the write-back can block while storage takes the requests.
  const auto write_back = [&] { platform::start_write_back(destination); };
  run_together({check_source_after_copy ? std::function<void()>(check_source) : nullptr,
                [&] { quick_check_database(to.get()); }, companions.beside_destination_check,
                flush == CopyFlush::caller ? std::function<void()>(write_back) : nullptr});
}

void snapshot_database_for_install(InstallationContext& context, json& journal, const json& release) {
  const json compatibility = has_member(release, "compatibility") ? release.at("compatibility") : json::object();
  if (!optional_flag(compatibility, "migration_required")) return;
  if (!migration_authorized(release, compatibility)) {
    throw Error("This database migration is not authorized for stable maintenance");
  }

  const std::int32_t schema = database_user_version(context);
  // A negative user_version reads as a huge unsigned one: newer than anything.
  if (static_cast<std::uint32_t>(schema) > kTargetSchema) throw Error("Database is newer than the retained 2.5.1 baseline");
  if (schema == kTargetSchema) return;

  const std::string relative = snapshot_relative_path(journal);
  const fs::path snapshot = join_relative(context.root, relative);
  ensure_parent_directories(snapshot);
  if (path_exists(snapshot)) throw Error("Database snapshot identity already exists");

  const fs::path live = database_path(context);
  const std::uint64_t needed = database_footprint(live) + kSnapshotSpaceMargin;
  if (const std::uint64_t available = space_available(snapshot.parent_path()); available < needed) {
    throw Error("Not enough free space for the database backup; original application and database retained\n" +
                disk_space_hint(needed, available, path_to_utf8(snapshot.parent_path())));
  }

  publish_status(context, {{"state", "backing_up_database"}, {"source_schema", schema}, {"target_schema", kTargetSchema}});
  // Checked and hashed side by side while storage writes the copy back;
  // durable before the journal names it. The copy is complete when the
  // destination's check starts, so the digest is of the final file.
  std::string digest;
  try {
    copy_database_consistently(live, snapshot, {}, CopyFlush::caller,
                               {{}, [&] { digest = sha256_file_hex(snapshot); }});
  } catch (...) {
    // Nothing names the new file yet; left behind, every failed attempt
    // would cost the database's size again.
    remove_database_files(snapshot);
    throw;
  }
  if (!platform::flush_existing_file(snapshot) || !platform::flush_directory(snapshot.parent_path())) {
    raise_windows_error("Flush database snapshot");
  }

  journal["database_backup"] = {{"path", relative},
                                {"sha256", digest},
                                {"database", path_to_utf8(live)},
                                {"source_schema", schema},
                                {"target_schema", kTargetSchema}};
  write_json_file(join_relative(context.root, "state/transaction.json"), journal);
}

void restore_database_from_journal(InstallationContext& context, json& journal) {
  if (!has_member(journal, "database_backup")) return;
  const json& record = journal.at("database_backup");
  const std::string relative = snapshot_relative_path(journal);
  const fs::path live = database_path(context);
  if (record.at("path") != json(relative) || record.at("database") != json(path_to_utf8(live))) {
    throw Error("Database recovery identity does not match this installation");
  }

  const fs::path snapshot = join_relative(context.root, relative);
  // A crash or a failure part-way through an earlier restore, or an
  // application that ended without closing its database, leaves content in
  // a sidecar; settled, the file alone says whether anything changed.
  settle_database(live);
  // Both only read; a wrong digest is reported whatever the comparison found.
  const json expected = record.at("sha256");
  bool unchanged = false;
  run_together({[&] {
                  if (expected != json(sha256_file_hex(snapshot))) {
                    throw Error("Database backup integrity failed; automatic recovery stopped");
                  }
                },
                [&] { unchanged = live_database_matches_snapshot(live, snapshot); }});
  if (!unchanged) {
    keep_replaced_database(context, journal, live);
    copy_database_consistently(snapshot, live);
  }
  if (json(database_user_version(context)) != record.at("source_schema")) {
    throw Error("Restored database schema differs from snapshot");
  }
  publish_status(context, {{"state", "database_restored"}, {"schema", record.at("source_schema")}});
}

const json& kept_databases(const json& journal) {
  static const json none = json::array();
  if (!has_member(journal, "database_backup") || !has_member(journal.at("database_backup"), "kept_databases")) {
    return none;
  }
  return journal.at("database_backup").at("kept_databases");
}

}  // namespace native_update
