#include "engine/install.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "engine/recovery.h"
#include "engine/release_download.h"
#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "launchers/launcher_table.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/fake_app.h"
#include "support/file_images.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClassicInstallation;
using testing::failure_of;
using testing::fake_release_files;
using testing::manifest_of;
using testing::read_file;
using testing::ReleaseFiles;
using testing::write_file;

// The files whose content decides which release is installed: the active
// pointer, the verified marker and the launchers, by path and digest.
std::map<std::string, std::string> installed_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const char* path : {"state/active.json", "state/native-initial-verified.json", "state/launchers.json",
                           "Corvellium.exe", "CorvelliumCli.exe", "updater/CorvelliumUpdater.exe",
                           "CorvelliumUpdate.exe"}) {
    const fs::path file = root / path_from_utf8(path);
    state[path] = fs::exists(file) ? sha256_hex(read_file(file)) : "absent";
  }
  return state;
}

// An installation on release r1 that has downloaded release r2.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ReleaseFiles installed = fake_release_files("r1");
    installation_.activate("r1", 1, installed);
    // r1's launchers in their places, as an earlier install left them.
    for (const auto& [release_path, place] : {std::pair{"native-update/Corvellium.exe", "Corvellium.exe"},
                                              {"native-update/CorvelliumCli.exe", "CorvelliumCli.exe"},
                                              {"native-update/CorvelliumUpdater.exe", "updater/CorvelliumUpdater.exe"},
                                              {"native-update/NativeUpdateCenter.exe", "CorvelliumUpdate.exe"}}) {
      for (const auto& file : installed) {
        if (file.path == release_path) write_file(root() / path_from_utf8(place), file.bytes);
      }
    }
    write_json_file(root() / "state" / "launchers.json", {{"release_id", "r1"}, {"sequence", 1}});
    write_json_file(root() / "state" / "native-initial-verified.json", {{"release_id", "r1"}, {"verified", true}});
    files_ = fake_release_files("r2", behaviour_);
    files_.insert(files_.end(), extra_files_.begin(), extra_files_.end());
    manifest_ = manifest_of("r2", 2, files_);
    installation_.serve(manifest_, files_);
    InstallationContext context = installation_.open();
    download_release(context);
  }
  const fs::path& root() const { return installation_.root(); }
  // The durable operations of an install, the installation as it was before
  // kept at `pristine` for the runs that follow.
  std::vector<platform::DurableOperation> recorded_install(const fs::path& pristine) {
    testing::copy_tree(root(), pristine);
    return testing::durable_operations_of([&] {
      InstallationContext context = installation_.open();
      install_release(context);
    });
  }
  json read_state(const std::string& name) const { return read_json_file(root() / "state" / name); }

  json behaviour_ = json::object();
  ReleaseFiles extra_files_;  // beside the fake application's
  ClassicInstallation installation_;
  ReleaseFiles files_;
  json manifest_;
};

TEST_F(InstallTest, InstallsAndAwaitsStartup) {
  const auto before = installed_state(root());
  InstallationContext context = installation_.open();
  const json result = install_release(context);
  EXPECT_EQ(result, json({{"state", "completed"}, {"release_id", "r2"}, {"version", "2.5.2"},
                          {"startup_confirmation_pending", true}}));
  const json journal = read_state("transaction.json");
  EXPECT_EQ(journal["phase"], "awaiting_startup");
  EXPECT_EQ(journal["target"], "r2");
  EXPECT_EQ(journal["previous"]["release_id"], "r1");
  EXPECT_EQ(read_state("active.json")["release_id"], "r2");
  EXPECT_EQ(read_state("native-releases/r2.json"), manifest_);
  EXPECT_EQ(read_file(root() / "Corvellium.exe"), "launcher native-update/Corvellium.exe of r2");
  EXPECT_EQ(read_file(root() / "versions" / "r2" / "data" / "notes.txt"), "release r2");
  EXPECT_TRUE(failure_of([&] { acquire_lease(context, "state/launch.lock"); }).empty()) << "launch lease kept";

  // Never confirmed: the next recovery puts everything back.
  recover_interrupted_install(context);
  EXPECT_EQ(installed_state(root()), before);
  EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back");
}

// A file this large is read back while it is still being copied.
class LargeFileInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    std::string bytes(20 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    extra_files_.push_back({"data/large.bin", bytes});
    InstallTest::SetUp();
  }
};

TEST_F(LargeFileInstallTest, StagesAndChecksTheCopyAsItGrows) {
  InstallationContext context = installation_.open();
  EXPECT_EQ(install_release(context)["state"], "completed");
  EXPECT_TRUE(read_file(root() / "versions" / "r2" / "data" / "large.bin") == files_.back().bytes);

  // A cache object changed after the download is refused before staging.
  recover_interrupted_install(context);
  fs::remove_all(root() / "versions" / "r2");
  fs::remove(root() / "state" / "native-releases" / "r2.json");
  std::string changed = files_.back().bytes;
  changed[changed.size() - 1] ^= 1;
  write_file(root() / "cache" / "objects" / sha256_hex(files_.back().bytes), changed);
  InstallationContext next = installation_.open();
  EXPECT_EQ(failure_of([&] { install_release(next); }), "Verified download is missing");
}

// The durable operations on the large copy (its creation and its flush),
// each failed: the install fails with its error and is rolled back, and the
// next one completes.
TEST_F(LargeFileInstallTest, AFailedCopyOrFlushOfTheLargeFileIsRolledBack) {
  const fs::path pristine = root().parent_path() / "pristine";
  const auto previous = installed_state(root());
  const auto operations = recorded_install(pristine);
  const auto completed = installed_state(root());
  std::vector<std::uint64_t> points;
  for (std::uint64_t index = 0; index < operations.size(); ++index) {
    if (operations[index].path.filename() == "large.bin") points.push_back(index + 1);
  }
  ASSERT_EQ(points.size(), 2u) << "the copy and the flush";
  for (const std::uint64_t point : points) {
    const std::string name = "operation " + std::to_string(point);
    testing::copy_tree(pristine, root());
    InstallationContext context = installation_.open();
    platform::inject_fault(point, 112, 1);
    const std::string failure = failure_of([&] { install_release(context); });
    platform::clear_fault();
    EXPECT_TRUE(failure == "Staged file differs from signed release" ||
                failure.find("Windows error 112") != std::string::npos)
        << name << ": " << failure;
    EXPECT_EQ(installed_state(root()), previous) << name;
    EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back") << name;
    EXPECT_EQ(failure_of([&] { install_release(context); }), "") << "install after " << name;
    EXPECT_EQ(installed_state(root()), completed) << "install after " << name;
  }
}

// A small file's cache object changed between the download's check and its
// staged copy (same size): the copy is checked against its entry too.
TEST_F(InstallTest, ASmallFileChangedJustBeforeItsCopyFailsTheInstall) {
  const fs::path pristine = root().parent_path() / "pristine";
  const auto previous = installed_state(root());
  const auto operations = recorded_install(pristine);
  std::uint64_t copy = 0;
  for (std::uint64_t index = 0; index < operations.size() && copy == 0; ++index) {
    const platform::DurableOperation& operation = operations[index];
    if (operation.kind == platform::DurableKind::copy && operation.path.filename() == "notes.txt") copy = index + 1;
  }
  ASSERT_NE(copy, 0u) << "the staged copy of data/notes.txt";

  testing::copy_tree(pristine, root());
  const fs::path source = root() / "cache" / "objects" / sha256_hex("release r2");
  ASSERT_TRUE(fs::exists(source));
  InstallationContext context = installation_.open();
  platform::inject_action(copy, [&] { write_file(source, "release R2"); });
  const std::string failure = failure_of([&] { install_release(context); });
  platform::clear_fault();
  EXPECT_EQ(failure, "Staged file differs from signed release");
  EXPECT_EQ(installed_state(root()), previous);
  EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back");
}

// A rolled-back release's directory is reused when it still holds exactly
// its files; one that differs is set aside, never deleted, and the staged
// copy takes its place, unless the installation may still run it.
TEST_F(InstallTest, ReusesAVerifiedVersionDirectoryAndSetsAsideOneThatDiffers) {
  InstallationContext context = installation_.open();
  install_release(context);
  recover_interrupted_install(context);
  // The rolled-back directory and its record stay; a second install reuses them.
  EXPECT_EQ(install_release(context)["state"], "completed");
  recover_interrupted_install(context);
  fs::create_directories(root() / "versions" / "r2" / "empty");
  EXPECT_EQ(install_release(context)["state"], "completed") << "an extra empty directory is no difference";
  EXPECT_FALSE(fs::exists(root() / "versions" / ".damaged"));
  recover_interrupted_install(context);

  const fs::path version = root() / "versions" / "r2";
  const std::string data = testing::read_file(version / "data" / "notes.txt");
  const struct {
    const char* name;
    std::function<void()> damage;
    const char* kept;  // what the set-aside directory must hold
  } cases[] = {
      {"unlisted file", [&] { write_file(version / "debug.log", "x"); }, "debug.log"},
      {"file removed", [&] { fs::remove(version / "data" / "notes.txt"); }, "gui.exe"},
  };
  int set_aside = 0;
  for (const auto& c : cases) {
    c.damage();
    EXPECT_EQ(failure_of([&] { install_release(context); }), "") << c.name;
    EXPECT_EQ(read_state("active.json")["release_id"], "r2") << c.name;
    const fs::path kept = root() / "versions" / ".damaged" / ("r2-" + std::to_string(++set_aside));
    EXPECT_TRUE(fs::exists(kept / c.kept)) << c.name;
    EXPECT_EQ(testing::read_file(version / "data" / "notes.txt"), data) << c.name;
    EXPECT_FALSE(fs::exists(version / "debug.log")) << c.name;
    recover_interrupted_install(context);
  }

  // A directory the installation may still run is never moved.
  write_json_file(root() / "state" / "updater-active.json", {{"release_id", "r2"}, {"protocol", 2}});
  write_file(version / "debug.log", "x");
  EXPECT_EQ(failure_of([&] { install_release(context); }), "Existing release contains unlisted files: versions/r2/debug.log");
  EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back");
  EXPECT_EQ(read_state("active.json")["release_id"], "r1");
  EXPECT_TRUE(fs::exists(version / "debug.log"));
}

// The probes' media framework writes its registry cache; without
// LOCALAPPDATA that cache still lies outside the version directory, so the
// rolled-back release is installed again from it.
TEST_F(InstallTest, WithoutLocalAppDataARolledBackReleaseIsInstalledAgain) {
  const testing::ScopedVariable unset(u"LOCALAPPDATA", std::nullopt);
  InstallationContext context = installation_.open();
  install_release(context);
  recover_interrupted_install(context);
  EXPECT_EQ(failure_of([&] { install_release(context); }), "");
  EXPECT_EQ(read_state("active.json")["release_id"], "r2");
  const fs::path registry = root() / "cache" / "gstreamer";
  EXPECT_TRUE(fs::is_directory(registry) && !fs::is_empty(registry)) << "the graphics probe writes its registry";
}

TEST_F(InstallTest, RefusalsBeforeTheJournalChangeNothing) {
  InstallationContext context = installation_.open();
  const auto before = installed_state(root());
  write_json_file(root() / "state" / "ready.json", json{{"release_id", "other"}});
  EXPECT_EQ(failure_of([&] { install_release(context); }), "Release changed; check and download again");
  download_release(context);
  fs::remove_all(root() / "cache" / "objects");
  EXPECT_EQ(failure_of([&] { install_release(context); }), "Verified download is missing");
  EXPECT_FALSE(fs::exists(root() / "state" / "transaction.json"));
  EXPECT_EQ(installed_state(root()), before);

  // Installed and its start confirmed, the same release is refused.
  download_release(context);
  install_release(context);
  json journal = read_state("transaction.json");
  journal["phase"] = "confirmed";
  write_json_file(root() / "state" / "transaction.json", journal);
  const auto installed = installed_state(root());
  EXPECT_EQ(failure_of([&] { install_release(context); }), "Candidate is not newer");
  EXPECT_EQ(installed_state(root()), installed);
  EXPECT_EQ(read_state("transaction.json"), journal);
}

class UnhealthyInstallTest : public InstallTest {
 protected:
  UnhealthyInstallTest() { behaviour_ = {{"proof_token", "not-this-transaction"}}; }
};

TEST_F(UnhealthyInstallTest, FailedHealthCheckRollsBackAndKeepsTheVersion) {
  InstallationContext context = installation_.open();
  const auto before = installed_state(root());
  EXPECT_EQ(failure_of([&] { install_release(context); }), "Candidate health check failed; previous version retained");
  EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back");
  EXPECT_EQ(installed_state(root()), before);
  EXPECT_TRUE(fs::exists(root() / "versions" / "r2" / "gui.exe"));
  EXPECT_TRUE(fs::exists(root() / "state" / "native-releases" / "r2.json"));
}

const testing::ChildActionRegistration kInstall("install", [](const std::vector<std::string>& arguments) {
  InstallationContext context = open_installation(path_from_utf8(arguments.at(0)), true);
  install_release(context);
  return 0;
});

const testing::ChildActionRegistration kRecover("recover", [](const std::vector<std::string>& arguments) {
  InstallationContext context = open_installation(path_from_utf8(arguments.at(0)), true);
  const InstallationLease update = acquire_lease(context, "state/update.lock");
  const InstallationLease launch = acquire_lease(context, "state/launch.lock");
  recover_interrupted_install(context);
  return 0;
});

// Ends the install at every durable operation, recovers in a new process (once
// more ended at each of the recovery's own operations on the way), and checks
// that the installation is exactly as before; then an install without a crash
// must still succeed (the loop ends on it). Under Wine every process start costs a second or more, so
// there every sixth point is swept.
TEST_F(InstallTest, ACrashAtAnyDurableOperationRecoversToThePreviousRelease) {
  const std::string root_text = path_to_utf8(root());
  const auto before = installed_state(root());
  const std::uint64_t stride = testing::windows_paths() ? 6 : 1;
  std::uint64_t swept = 0;
  for (std::uint64_t point = 1;; point += stride) {
    const int crashed = testing::run_child_action("install", point, {root_text});
    if (crashed == 0) {
      EXPECT_EQ(read_state("active.json")["release_id"], "r2");
      break;
    }
    ASSERT_EQ(crashed, platform::kInjectedCrashExitCode) << "install at " << point;
    ++swept;
    // The recovery crashes too, at one of its first operations (a different one
    // each time), before a clean run finishes it.
    const int interrupted = testing::run_child_action("recover", 1 + swept % 6, {root_text});
    ASSERT_TRUE(interrupted == 0 || interrupted == platform::kInjectedCrashExitCode) << point;
    ASSERT_EQ(testing::run_child_action("recover", 0, {root_text}), 0) << "recovery after " << point;
    ASSERT_EQ(installed_state(root()), before) << "crash at " << point;
    if (fs::exists(root() / "state" / "transaction.json")) {
      EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back") << point;
    }
  }
  std::cout << "install crash points swept: " << swept << "\n";
  EXPECT_GT(swept * stride, 20u);
}

// Everything an install must leave alone: the tree outside versions/,
// staging/, cache/ and state/ (the launchers included). A recovery moves a
// replaced launcher aside to "<launcher>.discard-<id>" in its own directory,
// and nothing deletes it.
testing::StateImage outside_transaction_area(const fs::path& root) {
  return testing::digest_image(root, [](const std::string& path) {
    for (const char* area : {"versions/", "staging/", "cache/", "state/"}) {
      if (path.starts_with(area)) return true;
    }
    for (const LauncherPair& launcher : kLauncherTable) {
      if (path.starts_with(std::string(launcher.target) + ".discard-")) return true;
    }
    return false;
  });
}

// The install as the child action "install" runs it.
void install_in_process(const fs::path& root) {
  InstallationContext context = open_installation(root, true);
  install_release(context);
}

// A whole install, and the recovery of a journal in each unfinished phase
// (each left by an install ended just before its next journal write, the
// last one by the completed install), publish every file in the order that
// survives a power failure.
TEST_F(InstallTest, EveryPublicationIsFlushedBeforeItsRenameAndItsDirectoryAfter) {
  if (testing::windows_paths()) {
    GTEST_SKIP() << "Linux only: there a rename is durable only once its directory is flushed; under Wine "
                    "MoveFileExW writes through and the directory flush does nothing, so the order proves nothing";
  }
  const fs::path pristine = root().parent_path() / "pristine";
  testing::copy_tree(root(), pristine);
  const fs::path journal = root() / "state" / "transaction.json";
  const auto install = testing::durable_operations_of([&] { install_in_process(root()); });
  EXPECT_EQ(testing::unprotected_publications(install, root()), std::vector<std::string>()) << "install";
  std::vector<std::uint64_t> journal_writes;
  for (std::uint64_t index = 0; index < install.size(); ++index) {
    if (install[index].kind == platform::DurableKind::rename && install[index].path == journal) {
      journal_writes.push_back(index + 1);
    }
  }
  ASSERT_GE(journal_writes.size(), 3u);

  std::set<std::string> phases;
  for (std::size_t write = 1; write <= journal_writes.size(); ++write) {
    testing::copy_tree(pristine, root());
    if (write < journal_writes.size()) {
      ASSERT_EQ(testing::run_child_action("install", journal_writes[write], {path_to_utf8(root())}),
                platform::kInjectedCrashExitCode);
    } else {
      install_in_process(root());
    }
    const std::string phase = read_state("transaction.json").at("phase");
    phases.insert(phase);
    const auto recovery = testing::durable_operations_of([&] {
      InstallationContext context = installation_.open();
      recover_interrupted_install(context);
    });
    EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back");
    EXPECT_EQ(testing::unprotected_publications(recovery, root()), std::vector<std::string>())
        << "recovery of a journal left in " << phase << " by journal write " << write;
  }
  EXPECT_EQ(phases, std::set<std::string>({"preparing", "awaiting_health", "awaiting_startup"}));
}

// Every durable operation of the install failed in turn, once with a
// sharing violation (a transient the product may retry) and from then on
// with a full disk. The install either completes or fails with the error in
// its message; the installation is rolled back (by the install itself when
// only one operation failed, else by the next recovery, as the next run does
// it), both leases are free, and an install without a fault then succeeds.
// A retried sharing violation may also let the install complete.
// Under Wine every install starts its probes at a second or more each: there
// a stride of operations is failed, always with the last one.
TEST_F(InstallTest, EveryFailedDurableOperationFailsTheInstallWithItsErrorAndIsRolledBack) {
  const fs::path pristine = root().parent_path() / "pristine";
  testing::copy_tree(root(), pristine);
  const auto previous = installed_state(root());
  const auto outside = outside_transaction_area(root());
  const std::uint64_t total = testing::durable_operations_of([&] { install_in_process(root()); }).size();
  const auto completed = installed_state(root());
  const std::uint64_t stride = testing::windows_paths() ? 9 : 1;

  for (const testing::SweptFault& fault : testing::kSweptFaults) {
    std::map<std::string, int> outcomes;
    for (const std::uint64_t point : testing::swept_points(total, stride)) {
      const std::string name = std::string(fault.name) + " at " + std::to_string(point);
      testing::copy_tree(pristine, root());
      InstallationContext context = installation_.open();
      platform::inject_fault(point, fault.error, fault.count);
      const std::string failure = failure_of([&] { install_release(context); });
      platform::clear_fault();
      EXPECT_TRUE(failure_of([&] { acquire_lease(context, "state/update.lock"); }).empty()) << name;
      EXPECT_TRUE(failure_of([&] { acquire_lease(context, "state/launch.lock"); }).empty()) << name;
      if (failure.empty()) {
        ++outcomes["completed"];
        EXPECT_EQ(installed_state(root()), completed) << name;
      } else {
        ++outcomes[failure];
        EXPECT_TRUE(failure.find("Windows error " + std::to_string(fault.error)) != std::string::npos ||
                    failure == "Staged file differs from signed release")
            << name << ": " << failure;
        if (fault.count > 1) recover_interrupted_install(context);
        EXPECT_EQ(installed_state(root()), previous) << name;
        EXPECT_EQ(testing::image_difference(outside, outside_transaction_area(root())), "") << name;
        if (fs::exists(root() / "state" / "transaction.json")) {
          EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back") << name;
        }
        EXPECT_EQ(failure_of([&] { install_release(context); }), "") << "install after " << name;
        EXPECT_EQ(installed_state(root()), completed) << "install after " << name;
      }
    }
    std::cout << fault.name << " (error " << fault.error << "), " << testing::swept_points(total, stride).size() << " of "
              << total << " durable operations (stride " << stride << "):\n";
    for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  }
}

}  // namespace
}  // namespace native_update
