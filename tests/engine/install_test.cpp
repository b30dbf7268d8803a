#include "engine/install.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "engine/recovery.h"
#include "engine/release_download.h"
#include "engine/release_fixture.h"
#include "engine/lease.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/failure.h"
#include "support/fake_app.h"
#include "support/platform_forms.h"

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
    manifest_ = manifest_of("r2", 2, files_);
    installation_.serve(manifest_, files_);
    InstallationContext context = installation_.open();
    download_release(context);
  }
  const fs::path& root() const { return installation_.root(); }
  json read_state(const std::string& name) const { return read_json_file(root() / "state" / name); }

  json behaviour_ = json::object();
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

TEST_F(InstallTest, ReusesAVerifiedVersionDirectoryAndRefusesAnUnlistedFile) {
  InstallationContext context = installation_.open();
  install_release(context);
  recover_interrupted_install(context);
  // The rolled-back directory and its record stay; a second install reuses them.
  EXPECT_EQ(install_release(context)["state"], "completed");
  recover_interrupted_install(context);

  write_file(root() / "versions" / "r2" / "debug.log", "x");
  EXPECT_EQ(failure_of([&] { install_release(context); }), "Existing release contains unlisted files");
  EXPECT_EQ(read_state("transaction.json")["phase"], "rolled_back");
  EXPECT_EQ(read_state("active.json")["release_id"], "r1");
  fs::remove(root() / "versions" / "r2" / "debug.log");
  fs::create_directories(root() / "versions" / "r2" / "empty");
  EXPECT_EQ(install_release(context)["state"], "completed");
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

}  // namespace
}  // namespace native_update
