// The install transaction and its recovery ended at durable operations on a
// layered installation whose candidate migrates the database on its first
// start. The children run the actions "install" and "recover" of
// install_test.cpp: the recovery in a new process, as the next install or
// repair runs it.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/install.h"
#include "engine/recovery.h"
#include "engine/release_check.h"
#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "launchers/launcher_table.h"
#include "layered/bridge_policy.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/database.h"
#include "support/durable_operations.h"
#include "support/fake_app.h"
#include "support/file_images.h"
#include "support/layered_installation.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::copy_tree;
using testing::LayeredInstallation;
using testing::StateImage;

constexpr int kSourceSchema = 16;
constexpr const char* kCandidate = "l2";

// What an install may change: versions/, staging/, cache/, state/, and the
// live database, which is compared by its rows.
bool transaction_area(const std::string& path) {
  for (const char* area : {"versions/", "staging/", "cache/", "state/", "workspace/cv.db"}) {
    if (path.starts_with(area)) return true;
  }
  return false;
}

StateImage launcher_image(const fs::path& root) {
  StateImage image;
  for (const LauncherPair& launcher : kLauncherTable) {
    const fs::path file = root / path_from_utf8(launcher.target);
    image[std::string(launcher.target)] = fs::exists(file) ? sha256_hex(testing::read_file(file)) : "absent";
  }
  return image;
}

std::string journal_phase(const fs::path& root) {
  const fs::path journal = root / "state" / "transaction.json";
  return fs::exists(journal) ? read_json_file(journal).value("phase", "") : "none";
}

// A legacy251 installation at database schema 16 (a few tables with rows, in
// write-ahead-log mode) that has downloaded "l2", the legacy migration to
// schema 17, whose application migrates the database when it first starts.
// Each case runs from a copy of that state.
class LayeredMigratingInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = testing::runnable_release_files(kCandidate, {{"migrate_user_version", 17}});
    release_ = testing::layered_release(kCandidate, 7, "stable", "legacy251");
    release_["compatibility"].update({{"migration_required", true},
                                      {"migration", "legacy251-schema17"},
                                      {"target_schema", 17},
                                      {"min_schema", 12},
                                      {"max_schema", kSourceSchema}});
    release_["files"] = testing::file_entries(files_);
    origin_.publish_bridge_entry(installation_.component().release(LayeredInstallation::kBridgeSequence,
                                                                   json::array({installation_.legacy_identity()})),
                                 1);
    origin_.publish_catalog("legacy251", "stable",
                            testing::catalog_document("legacy251", "stable", json::array({release_})), 2);
    origin_.put_objects(files_);
    installation_.write_policy(false, 3);
    testing::make_realistic_database(database_, kSourceSchema, 24);
    InstallationContext context = open_installation(root_, true);
    ASSERT_EQ(check_for_update(context).at("state"), "available");
    download_release(context);

    before_ = testing::database_image(database_);
    after_ = migrated_image();
    outside_ = testing::digest_image(root_, transaction_area);
    previous_launchers_ = launcher_image(root_);
    for (const LauncherPair& launcher : kLauncherTable) {
      for (const testing::ReleaseFile& file : files_) {
        if (file.path == launcher.release_path) new_launchers_[std::string(launcher.target)] = sha256_hex(file.bytes);
      }
    }
    previous_ = read_json_file(root_ / "state" / "active.json");
    copy_tree(root_, pristine_);
  }

  // The database as the candidate's migration leaves it.
  std::string migrated_image() const {
    const fs::path scratch = directory_.path() / "migrated.db";
    testing::TestDatabase(database_, true).execute("VACUUM INTO '" + path_to_utf8(scratch) + "'");
    testing::TestDatabase migrated(scratch);
    migrated.execute(
        "CREATE TABLE fake_app_migrations(user_version INTEGER, note TEXT);"
        "INSERT INTO fake_app_migrations VALUES (17, 'migrated'); PRAGMA user_version = 17;");
    return testing::database_image(scratch);
  }

  std::string root_text() const { return path_to_utf8(root_); }

  // The candidate's first start, as the repair starts it after the install:
  // it migrates the database and confirms, or with `fail` dies after
  // migrating, before it confirms. Returns its exit code.
  int start_candidate(bool fail) const {
    const fs::path version = root_ / "versions" / kCandidate;
    if (fail) {
      testing::write_file(version / "fake-app.json",
                          json{{"migrate_user_version", 17}, {"crash_after_migration", true}}.dump());
    }
    const testing::ScopedVariable lifetime(u"CORVELLIUM_FAKE_APP_LIFETIME_MS", u"1");
    return testing::run_program(version / "gui.exe", {}).exit_code;
  }

  // "" when the installation is wholly on the previous release with the
  // database of before the install, or (`on_new`) on the candidate with the
  // migrated database; else the first difference.
  std::string difference(bool on_new) const {
    const json expected = on_new ? release_identity(release_) : previous_;
    if (read_json_file(root_ / "state" / "active.json") != expected) {
      return "active pointer " + read_json_file(root_ / "state" / "active.json").dump();
    }
    for (const char* record : {"app-active.json", "launchers.json", "native-initial-verified.json"}) {
      const fs::path path = root_ / "state" / record;
      if (fs::exists(path) && read_json_file(path).at("release_id") != expected.at("release_id")) {
        return std::string(record) + " names " + read_json_file(path).at("release_id").dump();
      }
    }
    const std::string phase = journal_phase(root_);
    if (phase != (on_new ? "confirmed" : "rolled_back") && !(phase == "none" && !on_new)) return "journal " + phase;
    const StateImage launchers = launcher_image(root_);
    if (launchers != previous_launchers_ && launchers != new_launchers_) {
      return "launchers mixed: " + testing::image_difference(previous_launchers_, launchers);
    }
    if (const std::string database = testing::first_difference(on_new ? after_ : before_,
                                                               testing::database_image(database_));
        !database.empty()) {
      return "database: " + database;
    }
    return testing::image_difference(outside_, testing::digest_image(root_, transaction_area));
  }

  // Durable operations of the install as a child runs it.
  std::vector<platform::DurableOperation> install_operations() {
    const auto operations = testing::durable_operations_of([&] {
      InstallationContext context = open_installation(root_, true);
      install_release(context);
    });
    copy_tree(pristine_, root_);
    return operations;
  }

  int recover(std::uint64_t crash_at) const { return testing::run_child_action("recover", crash_at, {root_text()}); }

  testing::TemporaryDirectory directory_;
  testing::TestHttpServer server_;
  testing::LayeredOrigin origin_{server_};
  fs::path root_ = directory_.path() / "root";
  fs::path pristine_ = directory_.path() / "pristine";
  fs::path crashed_ = directory_.path() / "crashed";
  fs::path database_ = root_ / "workspace" / "cv.db";
  LayeredInstallation installation_{root_, origin_.url(), kSourceSchema};
  testing::ReleaseFiles files_;
  json release_;
  json previous_;
  std::string before_, after_;
  StateImage outside_, previous_launchers_, new_launchers_;
  // Under Wine every process start costs about a second: there a stride of
  // points is swept, always with the last one.
  std::uint64_t stride_ = testing::windows_paths() ? 9 : 1;
};

// The install ended at every durable operation N, then the recovery in a new
// process: always the previous release and the database of before. Where the
// journal had reached "awaiting_startup" (and once the install completes) the
// same state is also tried with the candidate started first: migrated and
// confirmed, the candidate stays with the migrated database; migrated and
// failed, the recovery restores the database of before.
TEST_F(LayeredMigratingInstall, ACrashAtAnyDurableOperationEndsOnTheOldOrTheConfirmedNewRelease) {
  const std::uint64_t total = install_operations().size();
  ASSERT_GT(total, 40u);
  std::map<std::string, int> phases;
  int on_previous = 0, on_new = 0, restored_after_migration = 0;
  std::vector<std::uint64_t> points = testing::swept_points(total, stride_);
  points.push_back(0);  // no crash: the install completes
  for (const std::uint64_t point : points) {
    const std::string name = point > 0 ? "crash at " + std::to_string(point) : "completed install";
    copy_tree(pristine_, root_);
    ASSERT_EQ(testing::run_child_action("install", point, {root_text()}),
              point > 0 ? platform::kInjectedCrashExitCode : 0)
        << name;
    const std::string phase = journal_phase(root_);
    ++phases[phase];
    if (phase == "awaiting_startup") copy_tree(root_, crashed_);

    ASSERT_EQ(recover(0), 0) << name;
    ASSERT_EQ(difference(false), "") << name << ", phase " << phase;
    ++on_previous;
    if (phase != "awaiting_startup") continue;

    copy_tree(crashed_, root_);
    ASSERT_EQ(start_candidate(true), 3) << name;
    ASSERT_EQ(testing::first_difference(after_, testing::database_image(database_)), "") << name;
    ASSERT_EQ(recover(0), 0) << name;
    ASSERT_EQ(difference(false), "") << name << ", migrated and failed";
    ++restored_after_migration;

    copy_tree(crashed_, root_);
    ASSERT_EQ(start_candidate(false), 0) << name;
    ASSERT_EQ(recover(0), 0) << name;
    ASSERT_EQ(difference(true), "") << name << ", migrated and confirmed";
    ++on_new;
  }
  std::cout << "layered install crash points swept: K = " << points.size() - 1 << " of " << total
            << " durable operations (stride " << stride_ << "), then the completed install\n  journal at the end:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << " " << count;
  std::cout << "\n  ended on the previous release: " << on_previous << " (and " << restored_after_migration
            << " more after a migration that failed)\n  ended on the new release (started and confirmed): "
            << on_new << "\n";
}

// One install end per journal phase (the last point in it, where the most is
// to undo), and the first and the last point; where the journal awaits the
// startup, the candidate has migrated the database and failed. Then the
// recovery is itself ended at each of its durable operations M before a clean
// one runs: the previous release and the database of before, every time.
TEST_F(LayeredMigratingInstall, ACrashDuringTheRecoveryIsRepairedByTheNextRecovery) {
  const auto operations = install_operations();
  const fs::path journal = root_ / "state" / "transaction.json";
  // An install ended just before a journal write leaves the phase the
  // previous one wrote, with everything since done.
  std::vector<std::uint64_t> before_journal_writes;
  for (std::uint64_t index = 0; index < operations.size(); ++index) {
    if (operations[index].kind == platform::DurableKind::rename && operations[index].path == journal) {
      before_journal_writes.push_back(index + 1);
    }
  }
  ASSERT_GE(before_journal_writes.size(), 3u);
  std::map<std::string, std::uint64_t> last_of_phase;
  for (std::size_t write = 1; write <= before_journal_writes.size(); ++write) {
    const std::uint64_t point = write < before_journal_writes.size() ? before_journal_writes[write] : operations.size();
    copy_tree(pristine_, root_);
    ASSERT_EQ(testing::run_child_action("install", point, {root_text()}), platform::kInjectedCrashExitCode) << point;
    last_of_phase[journal_phase(root_)] = point;
  }
  std::set<std::uint64_t> install_points = {1, operations.size()};
  for (const auto& [phase, point] : last_of_phase) install_points.insert(point);

  const auto recover_in_process = [&] {
    InstallationContext context = open_installation(root_, true);
    const InstallationLease update = acquire_lease(context, "state/update.lock");
    const InstallationLease launch = acquire_lease(context, "state/launch.lock");
    recover_interrupted_install(context);
  };
  std::uint64_t swept = 0;
  std::vector<std::string> table;
  for (const std::uint64_t install_point : install_points) {
    copy_tree(pristine_, root_);
    ASSERT_EQ(testing::run_child_action("install", install_point, {root_text()}), platform::kInjectedCrashExitCode);
    const std::string phase = journal_phase(root_);
    if (phase == "awaiting_startup") {
      ASSERT_EQ(start_candidate(true), 3);
    }
    copy_tree(root_, crashed_);
    const std::uint64_t recovery_total = testing::durable_operations_of(recover_in_process).size();
    ASSERT_EQ(difference(false), "") << "recovery after " << install_point;
    std::uint64_t points = 0;
    for (const std::uint64_t at : testing::swept_points(recovery_total, stride_)) {
      const std::string name = "install ended at " + std::to_string(install_point) + " (" + phase +
                               "), recovery at " + std::to_string(at);
      copy_tree(crashed_, root_);
      ASSERT_EQ(recover(at), platform::kInjectedCrashExitCode) << name;
      ASSERT_EQ(recover(0), 0) << name;
      ASSERT_EQ(difference(false), "") << name;
      ++points;
    }
    swept += points;
    table.push_back("  install ended at " + std::to_string(install_point) + " (journal " + phase + "): " +
                    std::to_string(points) + " of " + std::to_string(recovery_total) + " recovery points");
  }
  std::cout << "second crash during the recovery: " << swept << " points (stride " << stride_ << ")\n";
  for (const std::string& line : table) std::cout << line << "\n";
}

}  // namespace
}  // namespace native_update
