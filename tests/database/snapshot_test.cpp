/*
 * Checks the database snapshot taken before a migrating install, the restore from it and the
 * consistent copy both rest on. A snapshot fills the journal with the file's path, digest and
 * schemas; a restore checks those against the installation, keeps a copy of a live database that
 * has changed, and then writes the old content back. The fixture opens a new context for each call
 * and collects the published records. Later tests use child processes to write concurrently, to
 * end a restore at a chosen durable operation and to count syncs. Injected space, faults and
 * recording are process-wide settings, so tests must switch them off again.
 */
#include "database/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "database/location.h"
#include "engine/recovery.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/fault_injection.h"
#include "runtime/probe.h"
#include "support/child_actions.h"
#include "support/database.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/fake_app.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::database_image;
using testing::failure_of;
using testing::first_difference;
using testing::TestDatabase;

const std::string kAuthorizationFailure = "This database migration is not authorized for stable maintenance";

// A release that passes the authorization rules with its default channel. Tests change or erase
// one member at a time, so a refusal can be traced to that member.
json migrating_release(const std::string& channel = "stable") {
  return {{"release_id", "r2"},
          {"channel", channel},
          {"compatibility",
           {{"migration_required", true},
            {"track", "legacy251"},
            {"migration", "legacy251-schema17"},
            {"target_schema", 17}}}};
}

// The line where two database images first differ, for a readable failure.
class DatabaseSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = directory_.path() / "root";
    live_ = testing::make_installation_with_workspace(directory_.path());
  }
  // The injected figure would otherwise stay in force for the tests that follow, also when an
  // assertion ended this one early.
  void TearDown() override { platform::inject_available_space(std::nullopt); }

  // The callback drops the two members that vary from run to run, so the remaining records can be
  // compared for equality. It captures the fixture, so a context must not outlive the test.
  InstallationContext context() {
    InstallationContext opened = open_installation(root_, false, [this](const json& record) {
      json kept = record;
      kept.erase("at");
      kept.erase("engine");
      published_.push_back(kept);
    });
    return opened;
  }

  // Starts from a journal holding only an id and a phase and returns it as the call extended it.
  // The id also names the snapshot's directory, so a second call with the same id meets the first
  // one's file.
  json snapshot(const json& release, const std::string& id = "t1") {
    json journal = {{"id", id}, {"phase", "preparing"}};
    InstallationContext opened = context();
    snapshot_database_for_install(opened, journal, release);
    return journal;
  }

  // Works on its own copy of the journal. What a restore adds, such as the names of kept copies,
  // is seen by reading transaction.json and not in the caller's object.
  void restore(json journal) {
    InstallationContext opened = context();
    restore_database_from_journal(opened, journal);
  }

  fs::path snapshot_file(const std::string& id = "t1") const {
    return root_ / "state" / "database-backups" / id / "before.db";
  }

  testing::TemporaryDirectory directory_;
  fs::path root_;
  fs::path live_;
  // Grows across contexts, so a test clears it before the step whose records it wants to compare.
  std::vector<json> published_;
};

// Rows without a database show the order of the checks. A refused release reports the
// authorization error although the database is missing, and a release that needs no migration
// succeeds without one. Only schema 16 leads to a snapshot: 17 has nothing left to migrate, and 18
// and -1 are both refused as newer.
TEST_F(DatabaseSnapshot, AuthorizationAndSchemaRules) {
  struct Case {
    const char* name;
    json release;
    // With no value the row also proves that the database was not needed to reach the verdict,
    // unless the missing database is itself the expected failure.
    std::optional<int> schema;  // none: no database at all
    std::string failure;
    bool snapshot_taken;
  };
  json no_compatibility = migrating_release();
  no_compatibility.erase("compatibility");
  json not_migrating = migrating_release();
  not_migrating["compatibility"]["migration_required"] = false;
  json schema18 = migrating_release();
  schema18["compatibility"]["target_schema"] = 18;
  json other_track = migrating_release();
  other_track["compatibility"]["track"] = "stable2";
  json other_migration = migrating_release();
  other_migration["compatibility"]["migration"] = "legacy251-schema18";
  const std::vector<Case> cases = {
      {"no compatibility", no_compatibility, std::nullopt, "", false},
      {"migration not required", not_migrating, std::nullopt, "", false},
      {"beta channel, refused before the database is read", migrating_release("beta"), std::nullopt,
       kAuthorizationFailure, false},
      {"target schema 18", schema18, std::nullopt, kAuthorizationFailure, false},
      {"other track", other_track, std::nullopt, kAuthorizationFailure, false},
      {"other migration", other_migration, std::nullopt, kAuthorizationFailure, false},
      {"no database", migrating_release(), std::nullopt, "Database missing; refusing to infer update compatibility",
       false},
      {"already at 17", migrating_release(), 17, "", false},
      {"newer than 17", migrating_release(), 18, "Database is newer than the retained 2.5.1 baseline", false},
      {"negative reads as newer", migrating_release(), -1, "Database is newer than the retained 2.5.1 baseline",
       false},
      {"schema 16 is snapshotted", migrating_release(), 16, "", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The database, the snapshots and the journal all go, since the rows share the id t1 and a
    // snapshot left over would make the next one fail as a duplicate.
    fs::remove_all(live_.parent_path());
    fs::remove_all(root_ / "state" / "database-backups");
    fs::remove(root_ / "state" / "transaction.json");
    published_.clear();
    if (row.schema) testing::make_realistic_database(live_, *row.schema, 10);

    json journal;
    EXPECT_EQ(failure_of([&] { journal = snapshot(row.release); }), row.failure);
    EXPECT_EQ(fs::exists(snapshot_file()), row.snapshot_taken);
    EXPECT_EQ(fs::exists(root_ / "state" / "transaction.json"), row.snapshot_taken);
    if (!row.snapshot_taken) {
      // Even the parent directory must be absent, so a refusal comes before anything is created.
      EXPECT_FALSE(fs::exists(root_ / "state" / "database-backups")) << "nothing written";
      continue;
    }
    // The path is relative to the root and uses forward slashes, while the database is recorded by
    // its full path. The digest is computed here from the file itself, so the journal must
    // describe the file as it finally lies on disk.
    const json expected = {{"path", "state/database-backups/t1/before.db"},
                           {"sha256", sha256_file_hex(snapshot_file())},
                           {"database", path_to_utf8(live_)},
                           {"source_schema", 16},
                           {"target_schema", 17}};
    EXPECT_EQ(journal.at("database_backup"), expected);
    // The journal on disk must equal the one in memory, because a recovery after a crash has only
    // the file.
    EXPECT_EQ(read_json_file(root_ / "state" / "transaction.json"), journal);
    EXPECT_EQ(published_, std::vector<json>({{{"state", "backing_up_database"}, {"source_schema", 16}, {"target_schema", 17}}}));
    EXPECT_EQ(database_image(snapshot_file()), database_image(live_));
  }
}

// The second attempt fails and leaves the first file's digest as it was: a snapshot that a journal
// may already name is not replaced. Another id gets a directory of its own and succeeds.
TEST_F(DatabaseSnapshot, ASnapshotIdentityIsNeverTakenTwice) {
  testing::make_realistic_database(live_, 16, 10);
  snapshot(migrating_release());
  const std::string digest = sha256_file_hex(snapshot_file());
  EXPECT_EQ(failure_of([&] { snapshot(migrating_release()); }), "Database snapshot identity already exists");
  EXPECT_EQ(sha256_file_hex(snapshot_file()), digest);
  EXPECT_EQ(failure_of([&] { snapshot(migrating_release(), "t2"); }), "");
}

TEST_F(DatabaseSnapshot, FreeSpaceMustHoldTheDatabaseItsLogAndTheMargin) {
  testing::make_realistic_database(live_, 16, 200);
  // A writer that keeps its log: the copy must hold the pages still only there.
  TestDatabase writer(live_);
  // Without automatic checkpoints the deletions stay in the write-ahead log. The connection has to
  // stay open for the whole test, because SQLite folds the log into the database when the last
  // connection closes.
  writer.execute("PRAGMA wal_autocheckpoint=0; DELETE FROM observations WHERE id % 3 = 0;");
  fs::path wal = live_;
  wal += "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  // The margin is 64 MiB on top of both files. Leaving the log out of the sum would make the two
  // boundary checks below fail.
  const std::uint64_t needed = fs::file_size(live_) + fs::file_size(wal) + 64ull * 1024 * 1024;

  // One byte too few is refused and the exact amount is accepted further down, which pins the
  // comparison at its boundary.
  platform::inject_available_space(needed - 1);
  const std::string failure = failure_of([&] { snapshot(migrating_release()); });
  EXPECT_EQ(failure.substr(0, failure.find('\n')),
            "Not enough free space for the database backup; original application and database retained");
  // The hint rounds up to whole MiB: 68157441 bytes, one more than 65 MiB, is shown as 66.
  // Rounding down would name an amount that is still too small.
  EXPECT_NE(failure.find("\n磁盘空间不足：这一步需要 " + std::to_string((needed + 1048575) / 1048576) + " MB 可用空间（" +
                         path_to_utf8(root_ / "state" / "database-backups")),
            std::string::npos)
      << failure;
  EXPECT_FALSE(fs::exists(snapshot_file()));
  platform::inject_available_space(needed);
  EXPECT_EQ(failure_of([&] { snapshot(migrating_release()); }), "");
  EXPECT_EQ(database_image(snapshot_file()), database_image(live_));
}

// The journal names the snapshot: the file and its name are on stable
// storage before the journal's rename.
TEST_F(DatabaseSnapshot, TheSnapshotIsDurableBeforeTheJournalNamesIt) {
  testing::make_realistic_database(live_, 16, 20);
  // Records the flushes and renames made during the snapshot. The check then lists publications
  // whose content was not yet on stable storage, and the list must be empty.
  const auto operations = testing::durable_operations_of([&] { snapshot(migrating_release()); });
  EXPECT_EQ(testing::unprotected_publications(operations, root_), std::vector<std::string>());
}

TEST_F(DatabaseSnapshot, RestoreRefusesAJournalItCannotTrust) {
  testing::make_realistic_database(live_, 16, 20);
  const json journal = snapshot(migrating_release());
  const std::string before = database_image(live_);
  // The live database must now differ from the snapshot, or a restore that wrongly went ahead
  // could not be told from one that was refused.
  TestDatabase(live_).execute("DELETE FROM settings; PRAGMA user_version = 17;");
  const std::string migrated = database_image(live_);

  struct Case {
    const char* name;
    // Receives the journal by value, so each row changes its own copy and the valid journal stays
    // intact for the steps after the table.
    std::function<json(json)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"another database", [&](json j) { j["database_backup"]["database"] = path_to_utf8(directory_.path() / "cv.db"); return j; },
       "Database recovery identity does not match this installation"},
      {"another snapshot path", [](json j) { j["database_backup"]["path"] = "state/database-backups/t9/before.db"; return j; },
       "Database recovery identity does not match this installation"},
      {"another journal id", [](json j) { j["id"] = "t9"; return j; },
       "Database recovery identity does not match this installation"},
      {"digest in upper case", [](json j) {
         // The digest is compared as text: the same value in upper case is refused.
         std::string digest = j["database_backup"]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["database_backup"]["sha256"] = digest;
         return j;
       }, "Database backup integrity failed; automatic recovery stopped"},
      {"no database_backup", [](json j) { j.erase("database_backup"); return j; }, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of([&] { restore(row.change(journal)); }), row.failure);
    // Compared with the migrated image, not the one before it, since a refusal must leave the
    // database as it was found. A journal without a backup entry is no failure, but it must not
    // change anything either.
    EXPECT_EQ(first_difference(migrated, database_image(live_)), "") << "the live database is untouched";
  }

  // One byte of the snapshot changed.
  std::string bytes = testing::read_file(snapshot_file());
  const std::string original = bytes;
  // Flips a single bit in the middle; the length stays the same, so only the digest can notice it.
  bytes[bytes.size() / 2] ^= 1;
  testing::write_file(snapshot_file(), bytes);
  EXPECT_EQ(failure_of([&] { restore(journal); }), "Database backup integrity failed; automatic recovery stopped");
  EXPECT_EQ(first_difference(migrated, database_image(live_)), "");

  // Damaged so that its own check fails as well: the digest is what is
  // reported, and nothing is copied.
  testing::write_file(snapshot_file(), original);
  testing::corrupt_database(snapshot_file());
  // First shows that a direct copy of the damaged file reports the integrity error of the database
  // itself. The restore below reports the digest instead, so its digest check must come before any
  // copying.
  EXPECT_EQ(failure_of([&] { copy_database_consistently(snapshot_file(), directory_.path() / "probe.db"); }),
            "Database integrity check failed; update cannot continue");
  EXPECT_EQ(failure_of([&] { restore(journal); }), "Database backup integrity failed; automatic recovery stopped");
  EXPECT_EQ(first_difference(migrated, database_image(live_)), "");

  testing::write_file(snapshot_file(), original);
  // The right digest with another schema: the restored database is checked too.
  json other_schema = journal;
  // The file and its digest are right, but the journal claims schema 15 while the snapshot holds
  // 16. This passes the digest check and is caught when the restored database is compared with the
  // journal.
  other_schema["database_backup"]["source_schema"] = 15;
  EXPECT_EQ(failure_of([&] { restore(other_schema); }), "Restored database schema differs from snapshot");
  // Drops the records of the attempts above, so the comparison below sees only those of the
  // successful restore.
  published_.clear();
  EXPECT_EQ(failure_of([&] { restore(journal); }), "");
  EXPECT_EQ(first_difference(before, database_image(live_)), "");
  EXPECT_EQ(published_, std::vector<json>({{{"state", "database_restored"}, {"schema", 16}}}));
}

TEST_F(DatabaseSnapshot, ACorruptDatabaseIsNeitherCopiedNorOverwritten) {
  testing::make_realistic_database(live_, 16, 300);
  // The log is folded into the main file and the journal mode changed, so the damage done next
  // hits the only copy of the pages and cannot be hidden by newer ones in a log.
  TestDatabase(live_).execute("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  const fs::path good = directory_.path() / "good.db";
  testing::make_realistic_database(good, 16, 10);
  const std::string good_image = database_image(good);
  testing::corrupt_database(live_);

  EXPECT_EQ(failure_of([&] { copy_database_consistently(live_, good); }),
            "Database integrity check failed; update cannot continue");
  // The destination held a good database before the refused copy and must hold the same one after
  // it.
  EXPECT_EQ(database_image(good), good_image);
  // Into a new file the source is checked after the copy: the same verdict.
  EXPECT_EQ(failure_of([&] { copy_database_consistently(live_, directory_.path() / "new.db", {}, CopyFlush::caller); }),
            "Database integrity check failed; update cannot continue");
  // The directory does not exist, so the source cannot be opened. This failure has its own text,
  // apart from a source that opens but is damaged.
  EXPECT_EQ(failure_of([&] { copy_database_consistently(directory_.path() / "absent" / "x.db", good); }),
            "Cannot open database for update backup or recovery");

  // A refused snapshot leaves nothing behind, so attempts cannot add up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt must fail for the same reason as the first. A partial file left under the
    // snapshot's name would turn it into the duplicate identity error.
    EXPECT_EQ(failure_of([&] { snapshot(migrating_release()); }),
              "Database integrity check failed; update cannot continue");
    EXPECT_TRUE(fs::is_empty(snapshot_file().parent_path()));
  }
}

// A database another connection holds for writing: the copy into it pauses
// and retries, and gives up once the clock has gone 60 s without a step.
TEST_F(DatabaseSnapshot, ALockedDestinationMeetsTheNoProgressDeadline) {
  const fs::path source = directory_.path() / "source.db";
  testing::make_realistic_database(source, 16, 20);
  testing::make_realistic_database(live_, 17, 5);
  const std::string live_image = database_image(live_);

  struct Case {
    const char* name;
    int release_after_pauses;  // 0: never
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"held past the deadline", 0, "Consistent database snapshot did not complete; original version retained"},
      {"released in time", 5, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto holder = std::make_unique<TestDatabase>(live_);
    // Takes the write lock and keeps it through an open transaction, so the copy finds its
    // destination busy until this connection closes.
    holder->execute("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held', 'yes');");
    std::uint64_t now = 1000000;
    int pauses = 0;
    CopyPacing pacing;
    // Time stands still except in the pause below, which adds 10 s each time. The 60 s limit is
    // thus reached after six pauses without really waiting.
    pacing.clock = [&] { return now; };
    pacing.pause = [&](std::uint32_t milliseconds) {
      EXPECT_EQ(milliseconds, 100u);
      now += 10000;
      // The fifth pause closes the holder at 50 s on this clock, before the deadline, so the next
      // attempt can get through. With 0 the count never matches and the lock stays.
      if (++pauses == row.release_after_pauses) holder.reset();  // rolls back its transaction
    };
    // This is SQLite's own waiting on a lock, in real time. It is kept short because each retry
    // goes through it.
    pacing.busy_timeout_ms = 10;
    EXPECT_EQ(failure_of([&] { copy_database_consistently(source, live_, pacing); }), row.failure);
    if (row.release_after_pauses == 0) {
      // Six pauses of 10000 ms make exactly 60000 ms, so reaching the limit already ends the copy
      // and no seventh pause follows.
      EXPECT_EQ(pauses, 6) << "the last pause reaches the deadline";
      // Closing rolls the held row back. After that the image must equal the one from before, and
      // the next row can take its own lock.
      holder.reset();
      EXPECT_EQ(database_image(live_), live_image);
    } else {
      EXPECT_EQ(database_image(live_), database_image(source));
    }
  }
}

// A copy of several steps whose clock jumps past the no-progress limit
// between two steps ends after a step that was not the last, and SQLite's
// finish of such a backup reports success: the copy must still fail, and
// the destination keep what it held.
TEST_F(DatabaseSnapshot, ACopyStoppedBetweenStepsIsNotASnapshot) {
  const fs::path source = directory_.path() / "source.db";
  testing::make_realistic_database(source, 16, 5000);
  // The stop has to fall between two steps. A source that fits into one step would be finished
  // before the clock could matter.
  ASSERT_GT(fs::file_size(source), std::uintmax_t{4096} * kBackupPagesPerStep) << "more than one step";
  testing::make_realistic_database(live_, 17, 5);
  const std::string live_image = database_image(live_);
  std::uint64_t now = 1000000;
  CopyPacing pacing;
  // Each reading moves the clock past the limit, so any two readings already look like a copy that
  // made no progress for too long.
  pacing.clock = [&] { return now += kBackupNoProgressLimitMs + 1; };
  EXPECT_EQ(failure_of([&] { copy_database_consistently(source, live_, pacing); }),
            "Consistent database snapshot did not complete; original version retained");
  EXPECT_EQ(first_difference(live_image, database_image(live_)), "");
}

// The restore's first write to the live database comes after the copy that
// keeps it is on stable storage, under its name, and named by the journal.
TEST_F(DatabaseSnapshot, TheKeptDatabaseIsDurableAndNamedBeforeTheLiveOneIsWritten) {
  testing::make_realistic_database(live_, 16, 20);
  const json journal = snapshot(migrating_release());
  // Makes the live database differ from the snapshot, so the restore has something to keep before
  // it overwrites.
  TestDatabase(live_).execute("INSERT INTO settings VALUES ('after', 'snapshot');");
  const auto operations = testing::durable_operations_of([&] { restore(journal); });
  ASSERT_EQ(kept_databases(read_json_file(root_ / "state" / "transaction.json")).size(), 1u);

  using platform::DurableKind;
  const std::string live_name = path_to_utf8(live_.filename());
  const auto is_kept = [](const fs::path& path) { return path_to_utf8(path.filename()).starts_with("kept-"); };
  // Writes and flushes through an open file belong to the file the same
  // thread last named.
  std::map<std::uint64_t, fs::path> named;
  // Positions in the recorded list, set at the first matching operation. An empty one means that
  // the step was not seen before the live database was touched.
  std::optional<std::size_t> kept_flush, kept_rename, kept_directory_flush, journal_rename, live_write;
  // The loop ends at the first operation on the live database, so whatever has been found by then
  // came before it. The checks after the loop need no comparison of positions for that reason.
  for (std::size_t index = 0; index < operations.size() && !live_write; ++index) {
    const platform::DurableOperation& operation = operations[index];
    const bool through_file = operation.path.empty();
    // A rename or directory flush carries a path but does not open a file for later writes, so it
    // must not change what the thread's unnamed operations refer to.
    if (!through_file && operation.kind != DurableKind::rename && operation.kind != DurableKind::flush_directory) {
      named[operation.thread] = operation.path;
    }
    const fs::path& path = through_file ? named[operation.thread] : operation.path;
    // Matching the start of the name also catches SQLite's side files, such as the database's -wal
    // or -journal, since a write to those is a write to the live database too.
    if (path_to_utf8(path.filename()).starts_with(live_name)) {
      live_write = index;
    } else if (operation.kind == DurableKind::flush && is_kept(path) && !kept_flush) {
      kept_flush = index;
    } else if (operation.kind == DurableKind::rename && is_kept(path) && !kept_rename) {
      kept_rename = index;
    } else if (operation.kind == DurableKind::flush_directory && kept_rename && path == operations[*kept_rename].path.parent_path()) {
      kept_directory_flush = index;
    } else if (operation.kind == DurableKind::rename && kept_rename && path == root_ / "state" / "transaction.json") {
      journal_rename = index;
    }
  }
  // Without a write to the live database the loop would run to the end of the list, and the checks
  // below would say nothing about the order.
  ASSERT_TRUE(live_write) << "the restore writes the live database";
  EXPECT_TRUE(kept_flush) << "the kept copy's flush";
  EXPECT_TRUE(kept_rename) << "the kept copy's rename";
  EXPECT_TRUE(kept_directory_flush) << "the flush of the kept copy's directory";
  EXPECT_TRUE(journal_rename) << "the journal naming the kept copy";
}

// A file layer between the durable one and the system's own, built before
// the durable one so that the durable one stands on it: it counts the syncs
// that reach the system's layer. Its files are the system's own, with a
// copy of their method table whose sync is counted.
std::atomic<int> system_syncs{0};
// Guards the table list, which both opening and syncing a file read. Neither function holds it
// while calling into the system's layer.
std::mutex counting_tables_lock;
// Pairs each system table with its counting copy. Open files keep a raw pointer to the copy, so it
// is held by unique_ptr, whose target stays put when the vector grows, and entries are not
// removed.
std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> counting_tables;
sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs counting_vfs{};

// Goes from a counting copy back to the system table it was made from. The result is null for a
// pointer that is not one of the copies.
const sqlite3_io_methods* system_methods(const sqlite3_io_methods* counted) {
  const std::lock_guard<std::mutex> held(counting_tables_lock);
  for (const auto& [system, copy] : counting_tables) {
    if (copy.get() == counted) return system;
  }
  return nullptr;
}
// The file now points at the counting copy, so the real sync has to be looked up. Calling through
// the file's own table would come back here without end.
int counted_sync(sqlite3_file* file, int flags) {
  ++system_syncs;
  return system_methods(file->pMethods)->xSync(file, flags);
}
// The system's layer is passed its own object instead of the counting one. It opens the file in
// the memory SQLite supplied, and only the method pointer is exchanged afterwards.
int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int result = system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
  // SQLite closes a file whenever its method table is set, even if the open failed, and does
  // nothing with it when the table is null. A null table must therefore stay null.
  if (file->pMethods == nullptr) return result;
  const std::lock_guard<std::mutex> held(counting_tables_lock);
  auto table = std::find_if(counting_tables.begin(), counting_tables.end(),
                            [&](const auto& entry) { return entry.first == file->pMethods; });
  if (table == counting_tables.end()) {
    // Copies the whole table and changes one entry, so reads, writes and locks go straight to the
    // system's functions.
    auto copy = std::make_unique<sqlite3_io_methods>(*file->pMethods);
    copy->xSync = counted_sync;
    table = counting_tables.emplace(counting_tables.end(), file->pMethods, std::move(copy));
  }
  file->pMethods = table->second.get();
  return result;
}

// count-database-syncs DIRECTORY: copies a database through the durable
// layer standing on the counting one; exits 0 when every flush the durable
// layer recorded reached the system's sync, 1 when not, 2 when the durable
// layer was built before this one.
const testing::ChildActionRegistration kCountSyncs("count-database-syncs", [](const std::vector<std::string>& arguments) {
  // The check needs a process in which the durable layer does not exist yet, as it keeps the layer
  // it was built on. This is why the work runs in a child and not in the test process.
  if (sqlite3_vfs_find("corvellium-durable") != nullptr) return 2;
  system_vfs = sqlite3_vfs_find(nullptr);
  // The copy also takes over the size of the system's file object, which SQLite uses to reserve
  // memory for each open file. The list pointer is cleared because registration sets it.
  counting_vfs = *system_vfs;
  counting_vfs.pNext = nullptr;
  counting_vfs.zName = "counting";
  counting_vfs.xOpen = counting_open;
  // The 1 makes this the default layer, which is how the durable one comes to stand on it when the
  // copy first needs it.
  if (sqlite3_vfs_register(&counting_vfs, 1) != SQLITE_OK) return 3;
  const fs::path directory = path_from_utf8(arguments.at(0));
  testing::make_realistic_database(directory / "source.db", 16, 50);
  // Building the source database has already synced through the counting layer. The count restarts
  // so that it covers the same span as the recording below.
  system_syncs = 0;
  const auto operations = testing::durable_operations_of(
      [&] { copy_database_consistently(directory / "source.db", directory / "copy.db"); });
  const auto flushes = std::count_if(operations.begin(), operations.end(), [](const platform::DurableOperation& operation) {
    return operation.kind == platform::DurableKind::flush;
  });
  std::cout << flushes << " flushes recorded, " << system_syncs << " syncs reached the system\n";
  // At least one flush is required, since two zeros would also be equal and prove nothing.
  return flushes > 0 && flushes == system_syncs ? 0 : 1;
});

TEST_F(DatabaseSnapshot, EveryFlushOfTheDurableLayerReachesTheSystem) {
  EXPECT_EQ(testing::run_child_action("count-database-syncs", 0, {path_to_utf8(directory_.path())}), 0);
}

// The child that writes to the live database while it is snapshotted: one
// row per transaction, the counter kept equal to the number of rows.
const testing::ChildActionRegistration kWriter("write_database", [](const std::vector<std::string>& arguments) {
  const fs::path database = path_from_utf8(arguments.at(0));
  const fs::path ready = path_from_utf8(arguments.at(1));
  const fs::path stop = path_from_utf8(arguments.at(2));
  TestDatabase writer(database);
  // Without automatic checkpoints the rows stay in the log, so a snapshot that read only the main
  // file would miss them.
  writer.execute("PRAGMA wal_autocheckpoint=0; CREATE TABLE IF NOT EXISTS log(n INTEGER PRIMARY KEY, payload BLOB);"
                 "CREATE TABLE IF NOT EXISTS counter(n INTEGER); INSERT INTO counter VALUES (0);");
  for (int n = 1; !fs::exists(stop); ++n) {
    // The new row and the counter change in one transaction. A consistent copy taken at any moment
    // therefore has as many log rows as the counter says, and a torn one does not.
    writer.execute("BEGIN IMMEDIATE; INSERT INTO log VALUES (" + std::to_string(n) +
                   ", randomblob(3000)); UPDATE counter SET n = " + std::to_string(n) + "; COMMIT;");
    // Signals only after 20 committed rows, which gives the parent a lower bound to check in the
    // snapshot.
    if (n == 20) testing::write_file(ready, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
});

// Returns -1 if the statement gives no row. That includes SQL that does not compile: the statement
// stays null, and SQLite accepts null in both the step, as an error, and the finalize.
int count_of(const fs::path& database, const std::string& sql) {
  TestDatabase reader(database, true);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(reader.get(), sql.c_str(), -1, &statement, nullptr);
  const int value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  return value;
}

TEST_F(DatabaseSnapshot, RoundTripWhileAnotherProcessWritesThenTheApplicationMigrates) {
  // About 6 MiB: more than one step of the backup, so a restart would show.
  testing::make_realistic_database(live_, 16, 5000);
  const fs::path ready = directory_.path() / "writer-ready";
  const fs::path stop = directory_.path() / "writer-stop";
  // Running a child blocks until it exits, so it needs a thread of its own while the snapshot is
  // taken here.
  std::thread writer([&] {
    testing::run_child_action("write_database", 0, {path_to_utf8(live_), path_to_utf8(ready), path_to_utf8(stop)});
  });
  // Waits at most 3000 times 10 ms, about 30 s, so a child that never gets ready cannot hang the
  // test.
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::path wal = live_;
  wal += "-wal";
  const bool writer_started = fs::exists(ready);
  const bool log_pending = fs::exists(wal) && fs::file_size(wal) > 0;
  json journal;
  // The outcome is only stored here and asserted after the join. An assertion that returned
  // earlier would destroy a running thread object, which ends the whole process, and would leave
  // the child without its stop file.
  const std::string failure = writer_started ? failure_of([&] { journal = snapshot(migrating_release()); }) : "no writer";
  testing::write_file(stop, "");
  writer.join();
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(log_pending) << "the writer's pages were still only in the log";

  // The snapshot is one consistent state holding the writer's first rows.
  const fs::path snapshot = snapshot_file();
  // The writer may have added any number of rows by now, so the count is compared with the counter
  // inside the same snapshot and not with a fixed number.
  const int rows = count_of(snapshot, "SELECT count(*) FROM log");
  EXPECT_GE(rows, 20);
  EXPECT_EQ(count_of(snapshot, "SELECT n FROM counter"), rows);
  EXPECT_EQ(count_of(snapshot, "SELECT count(*) FROM observations"), 5000);
  // The later comparison uses the snapshot's image, because the writer went on changing the live
  // database after the snapshot was taken.
  const std::string before = database_image(snapshot);
  ASSERT_EQ(sha256_file_hex(snapshot), journal.at("database_backup").at("sha256"));

  // The new version migrates and then fails.
  const fs::path version =
      testing::install_fake_release(root_, "r2", {{"migrate_user_version", 17}, {"crash_after_migration", true}});
  ProbeRequest start;
  start.program = version / "gui.exe";
  start.working_directory = version;
  start.time_limit_ms = 60000;
  // The fake release raises the schema to 17 and then ends with code 3, so the restore starts from
  // a database that was migrated by another process.
  EXPECT_EQ(run_probe(start).exit_code, 3u);
  EXPECT_EQ(database_user_version(context()), 17);
  EXPECT_EQ(count_of(live_, "SELECT count(*) FROM fake_app_migrations"), 1);

  restore(journal);
  EXPECT_EQ(first_difference(before, database_image(live_)), "");
}

// Takes the journal from disk, as a new process after a crash would, so the parent decides the
// starting point by what it writes there.
const testing::ChildActionRegistration kRestore("restore_database", [](const std::vector<std::string>& arguments) {
  InstallationContext context = open_installation(path_from_utf8(arguments.at(0)), false);
  json journal = read_json_file(context.state_dir / "transaction.json");
  restore_database_from_journal(context, journal);
  return 0;
});

// Ends the restore at every durable operation in turn (SQLite's writes,
// syncs and deletions included): the live database is always whole, either
// still migrated or already restored, and running the restore again gives
// exactly the snapshot.
TEST_F(DatabaseSnapshot, ARestoreEndedAtAnyDurableOperationCanBeRepeated) {
  testing::make_realistic_database(live_, 16, 12);
  const json journal = snapshot(migrating_release());
  const std::string before = database_image(live_);
  // The changes remain in the log and can be made again on each restored database. Creating the
  // table would fail if the restore before had not removed it.
  const auto migrate = [&] {
    TestDatabase database(live_);
    database.execute("PRAGMA wal_autocheckpoint=0; DELETE FROM observations WHERE id > 4;"
                     "CREATE TABLE added(x); INSERT INTO added VALUES (1); PRAGMA user_version = 17;");
  };
  migrate();
  const std::string migrated = database_image(live_);
  const fs::path journal_file = root_ / "state" / "transaction.json";
  // Each attempt starts from the journal the snapshot wrote, and a restore
  // repeated after a crash reads the journal as the crash left it.
  const auto reset = [&] {
    // Removes kept copies and any parts of them, so that the check for exactly one copy looks at a
    // single attempt.
    for (const fs::directory_entry& entry : fs::directory_iterator(snapshot_file().parent_path())) {
      if (entry.path().filename() != "before.db") fs::remove(entry.path());
    }
    write_json_file(journal_file, journal);
  };
  const auto restore_again = [&] { restore(read_json_file(journal_file)); };
  // Exactly one copy of the migrated database is kept, whatever was ended:
  // no other copy, named or not, nor any part of one.
  const auto expect_migrated_kept = [&] {
    // The journal must name exactly one kept copy, and that copy must hold the migrated content.
    // Checking the directory as well finds copies that the journal does not name.
    const json kept = kept_databases(read_json_file(journal_file));
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    const fs::path copy = root_ / kept[0].get<std::string>();
    EXPECT_EQ(first_difference(migrated, database_image(copy)), "");
    const std::string name = path_to_utf8(copy.filename());
    for (const fs::directory_entry& entry : fs::directory_iterator(copy.parent_path())) {
      const std::string other = path_to_utf8(entry.path().filename());
      if (other.starts_with("kept-")) {
        // SQLite's side files carry the copy's name plus a suffix such as -wal, and these are
        // allowed beside it.
        EXPECT_TRUE(other == name || other.starts_with(name + "-")) << other;
      }
    }
  };

  reset();
  // A full run without interference gives the number of operations, which sets the range of both
  // sweeps.
  platform::record_durable_operations(true);
  restore(journal);
  const std::uint64_t operations = platform::recorded_durable_operations().size();
  platform::record_durable_operations(false);
  ASSERT_GT(operations, 3u);
  std::cout << "restore points swept: " << operations << " durable operations, each ended and each failed\n";

  // The sweep goes one past the recorded count. That last run must finish with code 0, which shows
  // that the range covers the restore to its end.
  for (std::uint64_t at = 1; at <= operations + 1; ++at) {
    SCOPED_TRACE("ended at operation " + std::to_string(at));
    reset();
    migrate();
    // Confirms that the attempt starts from the known migrated state, since the checks below
    // accept only this image or the snapshot's.
    ASSERT_EQ(database_image(live_), migrated);
    const int code = testing::run_child_action("restore_database", at, {path_to_utf8(root_)});
    EXPECT_EQ(code, at <= operations ? platform::kInjectedCrashExitCode : 0);
    const std::string left = database_image(live_);
    // Both states are allowed because the child may have ended before or after the restore took
    // effect, but nothing in between is.
    EXPECT_TRUE(left == before || left == migrated) << first_difference(before, left);
    EXPECT_EQ(failure_of(restore_again), "");
    EXPECT_EQ(first_difference(before, database_image(live_)), "");
    expect_migrated_kept();
  }

  // The same with a failed operation instead of a crash, in this process.
  for (std::uint64_t at = 1; at <= operations; ++at) {
    SCOPED_TRACE("failed at operation " + std::to_string(at));
    reset();
    migrate();
    platform::inject_fault(at, 5);
    // The text is used only in the message below; what counts is the state left behind. The fault
    // is cleared before the database is read, or it could hit the checks themselves.
    const std::string failure = failure_of(restore_again);
    platform::clear_fault();
    const std::string left = database_image(live_);
    EXPECT_TRUE(left == before || left == migrated) << failure << ": " << first_difference(before, left);
    EXPECT_EQ(failure_of(restore_again), "");
    EXPECT_EQ(first_difference(before, database_image(live_)), "");
    expect_migrated_kept();
  }
}

// An install ended after its snapshot leaves the journal unfinished while
// the user may go on working in whichever release runs. The recovery that
// follows brings back the snapshot and keeps what the user did.
TEST_F(DatabaseSnapshot, RecoveryKeepsTheDatabaseItReplaces) {
  const json previous = {{"release_id", "r1"}, {"version", "1.0.0"}, {"sequence", 1}, {"data_epoch", "e1"}};
  struct Case {
    const char* name;
    const char* work;  // SQL run on the live database after the snapshot; none when empty
    // Free space to report during the recovery only, as the snapshot before it needs the real
    // amount.
    std::optional<std::uint64_t> space;
    std::string failure;
    bool writer_died = false;  // the work is left in the write-ahead log
  };
  const std::vector<Case> cases = {
      {"untouched since the snapshot", "", std::nullopt, ""},
      {"a row written by the previous release", "INSERT INTO settings VALUES ('after', 'snapshot');", std::nullopt,
       ""},
      {"migrated by the new release", "DELETE FROM observations; PRAGMA user_version = 17;", std::nullopt, ""},
      {"no space for the copy", "INSERT INTO settings VALUES ('after', 'snapshot');", 1024,
       "Not enough free space to keep the database a restore would replace; nothing was restored"},
      {"left in the log by an application that died", "INSERT INTO settings VALUES ('after', 'snapshot');",
       std::nullopt, "", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all(live_.parent_path());
    fs::remove_all(root_ / "state" / "database-backups");
    testing::make_realistic_database(live_, 16, 20);
    json journal = snapshot(migrating_release());
    // The snapshot leaves a journal in its first phase. These members turn it into that of an
    // install which had switched to r2 and was waiting for its health check, with r1 as the
    // release to return to.
    journal["previous"] = previous;
    journal["target"] = "r2";
    journal["phase"] = "awaiting_health";
    write_json_file(root_ / "state" / "transaction.json", journal);
    const std::string before = database_image(live_);
    if (row.writer_died) {
      // The files as a writer that died would leave them: its committed
      // transaction only in the log.
      fs::path wal = live_;
      wal += "-wal";
      std::string database_bytes, log_bytes;
      {
        // The bytes are read while the writer is still open, because closing it would move the log
        // into the database and remove it. They are written back after the close, which recreates
        // the files with the work only in the log.
        TestDatabase writer(live_);
        writer.execute(std::string("PRAGMA wal_autocheckpoint=0;") + row.work);
        database_bytes = testing::read_file(live_);
        log_bytes = testing::read_file(wal);
      }
      testing::write_file(live_, database_bytes);
      testing::write_file(wal, log_bytes);
      ASSERT_GT(fs::file_size(wal), 0u);
    } else if (*row.work != '\0') {
      TestDatabase(live_).execute(row.work);
    }
    const std::string worked = database_image(live_);
    platform::FileIdentity identity;
    // Taken after the work is done, so that a file replaced by the recovery can be told from one
    // left alone.
    ASSERT_TRUE(platform::file_identity(live_, &identity));

    // The snapshot published records too, and only those of the recovery matter below.
    published_.clear();
    if (row.space) platform::inject_available_space(*row.space);
    InstallationContext opened = context();
    const std::string failure = failure_of([&] { recover_interrupted_install(opened); });
    EXPECT_EQ(failure.substr(0, failure.find('\n')), row.failure) << "the space hint follows on its own line";
    // Lifted at once, or the snapshot of the next row would be refused for lack of space.
    platform::inject_available_space(std::nullopt);
    const json after = read_json_file(root_ / "state" / "transaction.json");
    const json kept = kept_databases(after);

    if (!row.failure.empty()) {
      // An unfinished phase lets a later recovery try again. The restore must stop before its
      // first write if the current database cannot be kept.
      EXPECT_EQ(after.at("phase"), "awaiting_health") << "the journal stays unfinished";
      EXPECT_EQ(first_difference(worked, database_image(live_)), "") << "nothing discarded";
      EXPECT_TRUE(kept.empty());
      continue;
    }
    EXPECT_EQ(after.at("phase"), "rolled_back");
    EXPECT_EQ(first_difference(before, database_image(live_)), "");
    ASSERT_FALSE(published_.empty());
    const json& rolled_back = published_.back();
    // With nothing done since the snapshot there is nothing to restore: the file stays the same
    // one, no copy is made and the message names none.
    if (*row.work == '\0') {
      platform::FileIdentity now;
      ASSERT_TRUE(platform::file_identity(live_, &now));
      EXPECT_EQ(now, identity) << "an unchanged database is not written at all";
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(rolled_back.at("message"), "Previous confirmed version restored");
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    const std::string copy = kept[0].get<std::string>();
    // The kept copy must also hold work that was only in the log, so copying the main file alone
    // would fail the last row.
    EXPECT_EQ(first_difference(worked, database_image(root_ / copy)), "") << "the kept copy holds the work";
    // The message gives the copy's path as the journal records it, so the user can find the work
    // that was replaced.
    EXPECT_EQ(rolled_back.at("message"), "Previous confirmed version restored; the database it replaced is kept at " + copy);
  }
}

}  // namespace
}  // namespace native_update
