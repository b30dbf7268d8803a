// The consistent copy of the application database taken before a migrating
// release may run, and its restore when the install is rolled back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "database/sqlite_handles.h"
#include "installation/installation.h"

namespace native_update {

inline constexpr int kBackupPagesPerStep = 1024;
inline constexpr std::uint64_t kBackupNoProgressLimitMs = 60000;
inline constexpr std::uint32_t kBackupBusyPauseMs = 100;
inline constexpr int kDatabaseBusyTimeoutMs = 5000;
inline constexpr std::uint64_t kSnapshotSpaceMargin = 64ull * 1024 * 1024;

// The waits of a copy. Tests replace the clock and the pause to reach the
// deadline without waiting for it, and shorten SQLite's own busy wait.
struct CopyPacing {
  std::function<std::uint64_t()> clock = monotonic_milliseconds;  // monotonic milliseconds
  std::function<void(std::uint32_t)> pause;                       // default: sleep the thread
  int busy_timeout_ms = kDatabaseBusyTimeoutMs;
};

// Takes the snapshot a migrating `release` needs, if it needs one: only the
// migration from the 2.5.1 line to schema 17 on the stable channel is allowed
// ("This database migration is not authorized for stable maintenance"), a
// database above 17 is refused and one at 17 needs none. The copy goes to
// state/database-backups/<journal id>/before.db, never over an existing file;
// then `journal` gains `database_backup` (path, sha256, database,
// source_schema, target_schema) and is written to state/transaction.json.
// Publishes "backing_up_database" before copying. Never modifies the live
// database; a failure after the copy leaves an unreferenced snapshot file.
void snapshot_database_for_install(InstallationContext& context, nlohmann::json& journal,
                                   const nlohmann::json& release);

// Writes the snapshot named by the journal's `database_backup` back into the
// live database, once the record's path and database match this installation
// ("Database recovery identity does not match this installation") and the
// file's digest matches ("Database backup integrity failed; automatic
// recovery stopped"); then checks the restored schema and publishes
// "database_restored". Does nothing without `database_backup`.
//
// Never discards a database: a live database that holds exactly the
// snapshot's content is not written at all; any other is first kept, with
// its sidecars, as state/database-backups/<id>/kept-<random>.db, durable, and
// named in the record's `kept_databases`, which is written to
// state/transaction.json before the restore begins. Too little space for the
// copy fails with "Not enough free space to keep the database a restore would
// replace; nothing was restored". Safe to run again after any failure, a
// crash included: SQLite's own journal keeps the live database whole until
// the copy commits, and a live database already kept as it is now is not
// kept twice, also when the attempt that kept it ended before naming it.
void restore_database_from_journal(InstallationContext& context, nlohmann::json& journal);

// The copies of the live database that restores of this journal kept
// (relative paths, oldest first); empty when there are none.
const nlohmann::json& kept_databases(const nlohmann::json& journal);

// Copies the whole database at `source` over the one at `destination`
// (created when missing) with SQLite's online backup, both checked with
// quick_check. Busy or locked steps are retried every 100 ms; 60 s without a
// successful step gives up ("Consistent database snapshot did not complete;
// original version retained"). Both connections are closed on every path.
// The source is opened read-only and never written, and read in one
// transaction, so the copy is the state quick_check passed even while
// another process writes.
//
// With CopyFlush::caller, the destination, which must be a new file that
// nothing names yet, is written without waiting for storage: its write-back
// is started after the last step and runs while the checks read, and the
// caller makes it durable (platform::flush_existing_file) before anything
// relies on it. The source's check then runs after the copy, in the same read
// transaction and beside the destination's; its failure is still the one
// raised.
//
// The companions are read-only work run on a thread of their own while a
// check reads its database, so that the work uses every processor. The first
// runs beside the source's check before the copy (CopyFlush::synchronous) and
// returns before the first page is copied; its failure is raised in place of
// the check's. The second runs beside the destination's check, whose failure
// is raised instead of the companion's.
enum class CopyFlush { synchronous, caller };
struct CopyCompanions {
  std::function<void()> beside_source_check;
  std::function<void()> beside_destination_check;
};
void copy_database_consistently(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const CopyPacing& pacing = {}, CopyFlush flush = CopyFlush::synchronous,
                                const CopyCompanions& companions = {});

// An open connection through the durable file layer, with `flags` plus
// SQLITE_OPEN_NOMUTEX and the busy timeout set. Raises "Cannot open database
// for update backup or recovery".
Connection open_database_for_copy(const std::filesystem::path& path, int flags,
                                  int busy_timeout_ms = kDatabaseBusyTimeoutMs);

// Returns when the first row of PRAGMA quick_check is exactly "ok"; raises
// "Database integrity check could not start" or "Database integrity check
// failed; update cannot continue".
void quick_check_database(sqlite3* connection);

}  // namespace native_update
