// The repair worker end to end over real installations, a loopback update
// server and the fake application as real processes.
#include "frontend/repair_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "frontend/scripted_window.h"
#include "installation/lease.h"
#include "runtime/processes.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/legacy_upgrade.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReleaseFiles;

// Short waits: the run never waits the user-facing two and four minutes.
RepairTimings short_timings() { return {1'500, 20, 30'000, 20}; }

json read_state(const fs::path& root, const std::string& name) { return read_json_file(root / "state" / name); }

// `files` active, with their launchers in place as the install
// that made them active left them.
void activate_with_launchers(const testing::ClassicInstallation& installation, const std::string& release_id,
                             const ReleaseFiles& files) {
  installation.activate(release_id, 1, files);
  testing::write_runnable_files(installation.root() / "versions" / release_id, files);
  testing::write_runnable_launchers(installation.root(), files);
  write_json_file(installation.root() / "state" / "launchers.json", {{"release_id", release_id}, {"sequence", 1}});
  write_json_file(installation.root() / "state" / "native-initial-verified.json",
                  {{"release_id", release_id}, {"verified", true}});
}

struct Repair {
  explicit Repair(const fs::path& root) {
    context.root = root;
    context.allow_local_http = true;
    context.dialog = &window;
    context.timings = short_timings();
  }
  void run() { run_repair(context); }
  // The message; a failure's second line names the log.
  std::string final_text() const {
    const std::string text = to_utf8(context.final_text);
    return text.substr(0, text.find('\n'));
  }

  testing::ScriptedWindow window;
  RepairContext context;
};

std::vector<fs::path> repair_logs(const fs::path& root) {
  std::vector<fs::path> logs;
  if (!fs::is_directory(root / "state" / "logs")) return logs;
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "state" / "logs")) logs.push_back(entry.path());
  return logs;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(testing::read_file(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line is stamped; `expected` are found in that order, each as the
// beginning of a line's text.
void expect_log_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z .*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < expected.size() && line.compare(25, expected[next].size(), expected[next]) == 0) ++next;
  }
  EXPECT_EQ(next, expected.size()) << "missing in order: " << (next < expected.size() ? expected[next] : "");
}

// A classic installation on r1 that runs the fake application; its server
// offers r2 of the classic line.
class ClassicRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    activate_with_launchers(installation_, "r1", testing::runnable_release_files("r1"));
  }
  fs::path root() const { return installation_.root(); }
  fs::path version(const std::string& release_id) const { return root() / "versions" / release_id; }

  testing::ClassicInstallation installation_;
};

// The application ignores the close request: the wait ends at the deadline,
// or at once on Cancel, and nothing runs under it. Each run asks once; the
// guard's request at the end is the one honoured.
TEST_F(ClassicRepairTest, ApplicationIgnoringTheCloseRequestIsNeverTerminated) {
  testing::write_file(version("r1") / "fake-app.json", R"({"ignore_close_requests":2})");
  const testing::StartedApplication guard(version("r1"));
  start_detached(version("r1") / "gui.exe", {}, version("r1"));
  ASSERT_NE(testing::wait_for_gui_state(version("r1"), "running"), 0u);

  const struct {
    bool cancel;
    std::string message;
  } cases[] = {
      {true, "Upgrade cancelled; existing application and data retained"},
      {false, "Application has not exited normally; close it and retry. No process was terminated"},
  };
  for (const auto& c : cases) {
    Repair repair(root());
    repair.context.cancel_requested = c.cancel;
    repair.run();
    EXPECT_EQ(repair.final_text(), "升级未完成：" + c.message);
    EXPECT_EQ(read_state(root(), "rescue-result.json"), json({{"success", false}, {"message", c.message}}));
    EXPECT_TRUE(application_running(root() / "versions")) << c.message;
    EXPECT_EQ(repair.window.instruction(), "升级未完成");
    EXPECT_TRUE(repair.window.ok_enabled());
    EXPECT_FALSE(repair.window.cancel_enabled());
  }
  EXPECT_FALSE(fs::exists(root() / "state" / "transaction.json")) << "nothing may change under a running application";
  EXPECT_EQ(installation_.requests_for("/"), 0u);
}

// The classic release installs, but it is not the layered line: the install
// is undone and r1 started again.
TEST_F(ClassicRepairTest, FailureRestoresAndRestartsThePreviousApplication) {
  const ReleaseFiles files = testing::runnable_release_files("r2");
  installation_.serve(testing::manifest_of("r2", 2, files), files);
  const testing::StartedApplication first(version("r1"));
  start_detached(version("r1") / "gui.exe", {}, version("r1"));
  ASSERT_NE(testing::wait_for_gui_state(version("r1"), "running"), 0u);

  Repair repair(root());
  repair.run();
  const testing::StartedApplication restarted(version("r1"));
  const std::string message = "No approved two-line upgrade is available; original installation retained";
  EXPECT_EQ(repair.final_text(), "升级未完成：" + message);
  const std::vector<fs::path> logs = repair_logs(root());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(to_utf8(repair.context.final_text), "升级未完成：" + message + "\n日志：" + path_to_utf8(logs[0]));
  expect_log_in_order(lines_of(logs[0]), {"step: close the running application",
                                          "asking process ",
                                          "step: bridge and recovery",
                                          "step: update check",
                                          "status {",
                                          "release r2 (sequence 2) chosen over the active r1",
                                          "step: download",
                                          "step: install",
                                          "failed: " + message,
                                          "step: recover and restart the previous application",
                                          "finished"});
  EXPECT_FALSE(repair.context.succeeded);
  EXPECT_EQ(read_state(root(), "rescue-result.json"), json({{"success", false}, {"message", message}}));
  EXPECT_EQ(read_state(root(), "transaction.json").at("phase"), "rolled_back");
  EXPECT_EQ(read_state(root(), "active.json").at("release_id"), "r1");
  EXPECT_NE(testing::wait_for_gui_state(version("r1"), "running"), 0u) << "previous application started again";
}

// Cancel pressed while the release downloads: the download stops at its next
// control check, nothing of the release reaches the installation, and the
// application that was asked to close runs again.
TEST_F(ClassicRepairTest, CancelDuringTheDownloadChangesNothingAndRestartsThePreviousApplication) {
  const ReleaseFiles files = testing::files_with_data("r2", std::string(4 << 20, 'd'));
  installation_.serve(testing::manifest_of("r2", 2, files), files);
  const testing::StartedApplication first(version("r1"));
  start_detached(version("r1") / "gui.exe", {}, version("r1"));
  const std::uint32_t first_pid = testing::wait_for_gui_state(version("r1"), "running");
  ASSERT_NE(first_pid, 0u);
  const json active_before = read_state(root(), "active.json");
  const json launchers_before = read_state(root(), "launchers.json");

  Repair repair(root());
  const std::string data_object = "repo/objects/" + sha256_hex(files.back().bytes);
  ASSERT_EQ(files.back().path, "data/app.dat");
  installation_.server().misbehave(data_object, {.on_request = [&] { repair.context.cancel_requested = true; }});
  repair.run();
  const testing::StartedApplication restarted(version("r1"));

  const std::string message = "Operation paused or cancelled";
  EXPECT_EQ(repair.final_text(), "升级未完成：" + message);
  EXPECT_EQ(read_state(root(), "rescue-result.json"), json({{"success", false}, {"message", message}}));
  EXPECT_EQ(installation_.requests_for(data_object), 1u) << "the transfer had started";
  EXPECT_EQ(read_state(root(), "active.json"), active_before);
  EXPECT_EQ(read_state(root(), "launchers.json"), launchers_before);
  EXPECT_FALSE(fs::exists(version("r2")));
  EXPECT_FALSE(fs::exists(root() / "state" / "ready.json"));
  EXPECT_FALSE(fs::exists(root() / "state" / "transaction.json"));
  const std::uint32_t again = testing::wait_for_gui_state(version("r1"), "running");
  EXPECT_NE(again, 0u) << "previous application started again";
  EXPECT_NE(again, first_pid);
  EXPECT_EQ(repair.window.instruction(), "升级未完成");
}

TEST(Repair, ASecondRepairIsBusyAndChangesNothing) {
  testing::ClassicInstallation installation;
  const fs::path root = installation.root();
  const InstallationLease first = acquire_lease(installation.open(), "state/rescue.lock");
  Repair repair(root);
  repair.run();
  EXPECT_EQ(repair.final_text(), "升级未完成：Installation is busy; close the application normally and retry");
  EXPECT_TRUE(repair.context.finished);
  EXPECT_FALSE(fs::exists(root / "state" / "rescue-result.json"));
  EXPECT_TRUE(repair_logs(root).empty()) << "the repair that runs keeps the log";
  EXPECT_FALSE(application_running(root / "versions")) << "nothing started";
  EXPECT_EQ(installation.requests_for("/"), 0u);
}

// Another process keeps the update lease a little after the application
// exited: bridge and recovery are retried until it is free, but not past the
// exit deadline.
TEST(Repair, RetriesWhileTheInstallationIsBusyUntilTheExitDeadline) {
  const struct {
    const char* name;
    std::uint64_t exit_wait_ms;
    bool released;  // the holder lets go after 300 ms
  } cases[] = {{"released in time", 10'000, true}, {"held past the deadline", 300, false}};
  for (const auto& c : cases) {
    testing::ClassicInstallation installation;
    std::optional<InstallationLease> held(acquire_lease(installation.open(), "state/update.lock"));
    std::thread holder([&] {
      if (!c.released) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held.reset();
    });
    Repair repair(installation.root());
    repair.context.timings.exit_wait_ms = c.exit_wait_ms;
    repair.run();
    holder.join();
    const std::string busy = "升级未完成：Installation is busy; close the application normally and retry";
    if (c.released) {
      EXPECT_NE(repair.final_text(), busy) << c.name;
      EXPECT_GT(installation.requests_for("/"), 0u) << c.name << ": the check ran after the retries";
      const std::vector<fs::path> logs = repair_logs(installation.root());
      ASSERT_EQ(logs.size(), 1u);
      expect_log_in_order(lines_of(logs[0]), {"busy, retrying bridge, recovery and repair: Installation is busy",
                                              "step: update check"});
    } else {
      EXPECT_EQ(repair.final_text(), busy) << c.name;
      EXPECT_EQ(installation.requests_for("/"), 0u) << c.name;
    }
  }
}

// A legacy installation whose origin offers the bridge component that asks
// for the maintenance application; the legacy application runs. Its logs
// directory cannot be made: the log is lost, the repair is not.
TEST(Repair, LegacyInstallationEndsOnTheLayeredLineWithTheNewApplicationConfirmed) {
  testing::TemporaryDirectory directory;
  testing::TestHttpServer server;
  const testing::LegacyUpgrade upgrade(directory.path() / "root", server);
  const fs::path& root = upgrade.root();
  const fs::path legacy = upgrade.version(testing::LegacyUpgrade::kLegacyId);
  const testing::StartedApplication running(legacy);
  start_detached(legacy / "gui.exe", {}, legacy);
  ASSERT_NE(testing::wait_for_gui_state(legacy, "running"), 0u);
  testing::write_file(root / "state" / "logs", "not a directory");

  Repair repair(root);
  repair.run();
  EXPECT_NE(testing::wait_for_gui_state(legacy, "closed"), 0u) << "asked to close";
  const testing::StartedApplication started(root / "versions" / "l2");
  EXPECT_EQ(repair.final_text(), "新版主程序已启动并确认。请在主程序的“软件更新”中查看 Beta 开关。");
  EXPECT_TRUE(repair.context.succeeded);
  EXPECT_EQ(read_state(root, "rescue-result.json"),
            json({{"success", true}, {"release_id", "l2"}, {"main_application_confirmed", true}}));
  EXPECT_EQ(read_state(root, "active.json").at("release_id"), "l2");
  EXPECT_EQ(read_state(root, "transaction.json").at("phase"), "confirmed");
  EXPECT_EQ(read_state(root, "bootstrap.json").at("phase"), "confirmed");
  EXPECT_TRUE(fs::exists(root / "state" / "layered.json"));
  EXPECT_EQ(repair.window.instruction(), "主程序升级成功");
}

// A state document cut to nothing (what a power loss leaves on some file
// systems): the repair ends on the outcome that names the file, and leaves
// the file as it found it, for whoever looks into it.
TEST(Repair, ADamagedStateDocumentIsNamedAndLeftAsItIs) {
  const std::string empty_input =
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
      "unexpected end of input; expected '[', '{', or a literal";
  // Each is read by the upgrade of the legacy installation, with or without
  // an earlier run's work to finish. (The records the upgrade only writes,
  // such as app-active.json, are replaced whole.)
  for (const char* document : {"install.json", "active.json", "update-policy.json", "transaction.json",
                               "launchers.json", "bridge-transaction.json", "bootstrap.json", "layered.json",
                               "launcher-transaction.json", "highest-beta.json", "preferences.json",
                               "bridge-launchers.json"}) {
    SCOPED_TRACE(document);
    testing::TemporaryDirectory directory;
    testing::TestHttpServer server;
    const testing::LegacyUpgrade upgrade(directory.path() / "root", server);
    const fs::path damaged = upgrade.root() / "state" / document;
    testing::write_file(damaged, "");
    const testing::StartedApplication restarted(upgrade.version(testing::LegacyUpgrade::kLegacyId));

    Repair repair(upgrade.root());
    repair.run();
    const std::string message = empty_input + "\nDamaged file left unchanged: " + path_to_utf8(damaged) +
                                "\n该文件已损坏，无法读取（断电或磁盘故障可能使文件被截断）。修复工具不会覆盖它；"
                                "请先备份整个安装目录，再联系软件供应商。";
    const std::string text = to_utf8(repair.context.final_text);
    EXPECT_EQ(text.substr(0, text.find("\n日志：")), "升级未完成：" + message);
    EXPECT_EQ(read_state(upgrade.root(), "rescue-result.json").value("message", ""), message);
    EXPECT_TRUE(fs::is_regular_file(damaged));
    EXPECT_EQ(fs::file_size(damaged), 0u);
  }
}

// The tool itself, run twice: the first run ends where the bridge has routed
// updates to the layered line but has not yet made the legacy application
// active again, so the active pointer names the bridge component. The
// second run must start (its confirmation needs only the active version),
// complete the bridge and the upgrade.
TEST(Repair, ABridgeCutShortIsCompletedByTheNextRunOfTheTool) {
  testing::TemporaryDirectory directory;
  testing::TestHttpServer server;
  const testing::LegacyUpgrade upgrade(directory.path() / "root", server);
  const fs::path& root = upgrade.root();
  const std::vector<std::string> arguments = {"--root", root.string(), "--allow-local-http"};
  {
    const testing::ScopedVariable stop(u"CORVELLIUM_BRIDGE_TEST_STOP", u"routed");
    const testing::ProcessResult cut = testing::run_tool_answering_yes(arguments);
    ASSERT_EQ(cut.exit_code, 91) << cut.err;
  }
  ASSERT_EQ(read_state(root, "active.json").at("release_id"), testing::LegacyUpgrade::kBridgeId);
  ASSERT_TRUE(fs::exists(root / "state" / "layered.json"));

  const testing::ProcessResult run = testing::run_tool_answering_yes(arguments);
  const testing::StartedApplication started(upgrade.version(testing::LegacyUpgrade::kLayeredId));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_state(root, "bridge-transaction.json").at("phase"), "confirmed");
  EXPECT_EQ(read_state(root, "active.json").at("release_id"), testing::LegacyUpgrade::kLayeredId);
  EXPECT_EQ(read_state(root, "rescue-result.json"),
            json({{"success", true}, {"release_id", "l2"}, {"main_application_confirmed", true}}));
}

// The journal reports a confirmation, but of another release: that is not
// the new application's start, so the wait goes on to its limit. The new
// application still runs, so nothing is undone under it.
TEST(Repair, AConfirmationOfAnotherReleaseIsWaitedOutToTheLimit) {
  testing::TemporaryDirectory directory;
  testing::TestHttpServer server;
  const testing::LegacyUpgrade upgrade(directory.path() / "root", server, {{"never_confirm", true}});
  const fs::path& root = upgrade.root();
  const fs::path legacy = upgrade.version(testing::LegacyUpgrade::kLegacyId);
  const testing::StartedApplication running(legacy);
  start_detached(legacy / "gui.exe", {}, legacy);
  ASSERT_NE(testing::wait_for_gui_state(legacy, "running"), 0u);

  // Once the install waits for l2's start, the journal is marked confirmed
  // for the bridge component instead.
  std::atomic<bool> done{false};
  std::thread confirmer([&] {
    const fs::path journal_path = root / "state" / "transaction.json";
    while (!done) {
      try {
        json journal = read_json_file(journal_path);
        if (journal.value("target", "") == "l2" && journal.value("phase", "") == "awaiting_startup") {
          journal["phase"] = "confirmed";
          journal["target"] = testing::LegacyUpgrade::kBridgeId;
          write_json_file(journal_path, journal);
          return;
        }
      } catch (const std::exception&) {
        // Not written yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Repair repair(root);
  repair.context.timings.startup_wait_ms = 2'000;
  const auto started = std::chrono::steady_clock::now();
  repair.run();
  const auto waited = std::chrono::steady_clock::now() - started;
  done = true;
  confirmer.join();
  const testing::StartedApplication layered(upgrade.version(testing::LegacyUpgrade::kLayeredId));

  const std::string message = "Application startup is not confirmed; this upgrade is not marked successful";
  EXPECT_EQ(repair.final_text(), "升级未完成：" + message);
  EXPECT_GE(waited, std::chrono::milliseconds(2'000)) << "polled to the limit";
  EXPECT_EQ(read_state(root, "rescue-result.json"), json({{"success", false}, {"message", message}}));
  EXPECT_EQ(read_state(root, "transaction.json").at("target"), testing::LegacyUpgrade::kBridgeId);
  EXPECT_TRUE(application_running(root / "versions"));
  EXPECT_EQ(read_state(root, "active.json").at("release_id"), "l2") << "nothing undone under the running application";
}

}  // namespace
}  // namespace native_update
