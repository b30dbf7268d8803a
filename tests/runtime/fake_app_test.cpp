// The fake application keeps the managed application's contract.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/location.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/installation.h"
#include "platform/environment.h"
#include "runtime/probe.h"
#include "runtime/processes.h"
#include "support/fake_app.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Written into each test journal and expected back unchanged, both there and as the source in the
// bridge handoff.
const json kPrevious = {{"release_id", "r1"}, {"version", "1.0.0"}, {"sequence", 1}, {"data_epoch", "e1"}};

// Each test installs fake releases whose options choose their behaviour, runs them, and reads the
// result from the files they leave below root_.
class FakeApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = directory_.path() / "root";
    testing::make_installation_with_workspace(directory_.path());
  }

  // Runs a program of the release from the release's own directory and gives back its exit code
  // and output. The limit is 60 seconds.
  ProbeResult probe(const std::string& release, const std::string& program, std::vector<std::u16string> arguments,
                    std::vector<EnvironmentChange> environment = {}) {
    ProbeRequest request;
    request.working_directory = root_ / "versions" / release;
    request.program = request.working_directory / program;
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.time_limit_ms = 60000;
    return run_probe(request);
  }

  // Puts the journal into the phase in which a started release is expected to confirm itself. It
  // must be written before the application starts.
  void write_journal(const std::string& target) {
    write_json_file(root_ / "state" / "transaction.json",
                    {{"id", "t1"}, {"phase", "awaiting_startup"}, {"target", target}, {"previous", kPrevious}});
  }

  json journal() { return read_json_file(root_ / "state" / "transaction.json"); }

  testing::TemporaryDirectory directory_;
  fs::path root_;
};

// Goes through the launcher, which is given no release: it has to find r1 by itself.
TEST_F(FakeApplication, TheLauncherStartsTheActiveReleaseWhichConfirmsItsStart) {
  const fs::path release = testing::install_fake_release(root_, "r1", {{"bridge_component", true}});
  testing::install_fake_launcher(root_);
  write_journal("r1");
  const testing::StartedApplication started(release);
  start_detached(root_ / "Corvellium.exe", {}, root_);
  const std::uint32_t pid = testing::wait_for_gui_state(release, "running");
  ASSERT_NE(pid, 0u);
  // The whole document is compared, so confirming may change the phase and nothing else.
  EXPECT_EQ(journal(), json({{"id", "t1"}, {"phase", "confirmed"}, {"target", "r1"}, {"previous", kPrevious}}));
  // With bridge_component set, the release also writes a handoff that names itself as the bridge
  // and takes the journal's previous release as its source.
  EXPECT_EQ(read_json_file(root_ / "state" / "bridge-handoff.json"),
            json({{"bridge_id", "r1"}, {"source", kPrevious}}));
  ask_to_close(pid);
  // The same pid shows that the process asked to close is the one that reported it.
  EXPECT_EQ(testing::wait_for_gui_state(release, "closed"), pid);
}

// The fake release ends with code 3 when told to crash. Its exit code is at hand once probe
// returns, so the journal can be read without waiting for a state.
TEST_F(FakeApplication, ACrashBeforeConfirmingLeavesTheJournalWaiting) {
  testing::install_fake_release(root_, "r2", {{"crash_before_confirm", true}});
  write_journal("r2");
  EXPECT_EQ(probe("r2", "gui.exe", {}).exit_code, 3u);
  EXPECT_EQ(journal().at("phase"), "awaiting_startup");
}

// Starts gui.exe directly, without the launcher. The version is read through open_installation, so
// 7 appears only if the application migrated the database that the updater itself finds.
// never_confirm keeps the journal in its first phase although the application is running.
TEST_F(FakeApplication, MigratesTheDatabaseAtTheApplicationsLocation) {
  const fs::path release = testing::install_fake_release(root_, "r2", {{"migrate_user_version", 7}, {"never_confirm", true}});
  write_journal("r2");
  const testing::StartedApplication started(release);
  start_detached(release / "gui.exe", {}, release);
  const std::uint32_t pid = testing::wait_for_gui_state(release, "running");
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(database_user_version(open_installation(root_, false)), 7);
  EXPECT_EQ(journal().at("phase"), "awaiting_startup") << "never_confirm";
  ask_to_close(pid);
  EXPECT_EQ(testing::wait_for_gui_state(release, "closed"), pid);
}

// The output is one plain line from cli_lines followed by the JSON catalogue, so the test splits
// it at the first line end and parses only the rest.
TEST_F(FakeApplication, TheCliPrintsItsDetectorCatalogue) {
  testing::install_fake_release(root_, "r2", {{"cli_lines", {"starting"}},
                                              {"unavailable_detector", {{"type", "camera_sdk"}, {"reason", "无相机"}}}});
  const ProbeResult result =
      probe("r2", "CorvelliumCli.exe", {u"detector", u"list", u"--pretty=false", u"--schema-summary=false"});
  EXPECT_EQ(result.exit_code, 0u);
  const std::size_t line = result.output.find('\n');
  ASSERT_NE(line, std::string::npos) << result.output;
  EXPECT_EQ(result.output.substr(0, line), testing::windows_paths() ? "starting\r" : "starting")
      << "the C runtime's text mode ends Windows lines with CR LF";
  const json catalogue = json::parse(result.output.substr(line + 1));
  // The unavailable detector comes last in the list. Its reason is given flat in the options but
  // appears below "runtime" in the catalogue.
  EXPECT_TRUE(catalogue.at("ok").get<bool>());
  EXPECT_EQ(catalogue.at("detectors").back(),
            json({{"type", "camera_sdk"}, {"available", false}, {"runtime", {{"reason", "无相机"}}}}));
}

// The two variables tell the program where to write its proof and which token to put in it. By
// default the proof carries that token and the process's own pid, which ties the file to this one
// run.
TEST_F(FakeApplication, TheGraphicsProbeWritesItsProof) {
  const fs::path proof = root_ / "state" / "health-t1.json";
  const std::vector<EnvironmentChange> variables = {{u"CORVELLIUM_UPDATE_PROBE_FILE", proof.u16string()},
                                                    {u"CORVELLIUM_UPDATE_PROBE_TOKEN", u"abc"}};
  testing::install_fake_release(root_, "r2");
  const ProbeResult result = probe("r2", "gui.exe", {}, variables);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(read_json_file(proof), json({{"token", "abc"}, {"pid", result.process_id}, {"graphics_ready", true}}));

  // The options override the pid, the token and the exit code, so a proof that does not match its
  // run can be produced. It replaces the first proof in the same file, and it is written even
  // though the exit code is 9.
  testing::install_fake_release(root_, "r3", {{"proof_pid", 1}, {"proof_token", "wrong"}, {"exit_code", 9}});
  EXPECT_EQ(probe("r3", "gui.exe", {}, variables).exit_code, 9u);
  EXPECT_EQ(read_json_file(proof), json({{"token", "wrong"}, {"pid", 1}, {"graphics_ready", true}}));
}

}  // namespace
}  // namespace native_update
