// The tool, run as a user runs it, over an installation that an antivirus
// quarantine or a disk error damaged after the two-line upgrade: whatever
// differs from the signed releases is restored, and success is reported only
// over an installation that verifies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/installed_release.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "support/fake_app.h"
#include "support/file_images.h"
#include "support/http_server.h"
#include "support/legacy_upgrade.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::LegacyUpgrade;

json read_state(const fs::path& root, const std::string& name) { return read_json_file(root / "state" / name); }

// "" when the active release and the launchers match their signed records;
// else the first difference.
std::string installation_difference(const fs::path& root) {
  InstallationContext context = open_installation(root, true);
  const std::string active = read_state(root, "active.json").at("release_id");
  const json record = read_state(root, "native-releases/" + active + ".json");
  const ReleaseDamage damage = inspect_installed_release(context, root / "versions" / active, record);
  if (!damage.differing.empty()) return "differs: " + damage.differing.front()->at("path").get<std::string>();
  if (!damage.unlisted.empty()) return "unlisted: " + damage.unlisted.front();
  const json bridge = read_state(root, std::string("native-releases/") + LegacyUpgrade::kBridgeId + ".json");
  for (const LauncherPair& launcher : kLauncherTable) {
    for (const json& entry : bridge.at("files")) {
      if (entry.at("path") == launcher.release_path && !file_matches(root / path_from_utf8(launcher.target), entry)) {
        return "launcher differs: " + std::string(launcher.target);
      }
    }
  }
  return "";
}

// The newest repair log.
std::string last_log(const fs::path& root) {
  fs::path newest;
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "state" / "logs")) {
    if (newest.empty() || entry.path().filename() > newest.filename()) newest = entry.path();
  }
  return testing::read_file(newest);
}

TEST(RepairTool, RestoresADamagedInstallationAndReportsSuccessOnlyOverOneThatVerifies) {
  testing::TemporaryDirectory directory;
  testing::TestHttpServer server;
  const LegacyUpgrade upgrade(directory.path() / "root", server);
  const fs::path& root = upgrade.root();
  const fs::path layered = upgrade.version(LegacyUpgrade::kLayeredId);
  const std::vector<std::string> arguments = {"--root", root.string(), "--allow-local-http"};
  // Each run closes the application the one before started.
  const testing::StartedApplication last_started(layered);
  const testing::ProcessResult upgraded = testing::run_tool_answering_yes(arguments);
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
  ASSERT_EQ(read_state(root, "active.json").at("release_id"), LegacyUpgrade::kLayeredId);
  ASSERT_EQ(installation_difference(root), "");

  const json record = read_state(root, std::string("native-releases/") + LegacyUpgrade::kLayeredId + ".json");
  std::string notes_digest;
  for (const json& entry : record.at("files")) {
    if (entry.at("path") == "data/notes.txt") notes_digest = entry.at("sha256");
  }
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string logged;   // a line of the repair log
    std::string summary;  // a line of the closing text
  } cases[] = {
      {"main program deleted", [&] { fs::remove(layered / "CorvelliumCli.exe"); },
       "restored versions/l2/CorvelliumCli.exe", "已修复 1 个损坏或缺失的文件"},
      {"file changed with the same size and time",
       [&] { testing::rewrite_keeping_size_and_time(layered / "data" / "notes.txt", "release xx"); },
       "restored versions/l2/data/notes.txt", "已修复 1 个损坏或缺失的文件"},
      {"unlisted file added", [&] { testing::write_file(layered / "crash.dmp", "dump"); },
       "moved away versions/l2/crash.dmp", "已移走 1 个不属于该版本的文件"},
      {"root launcher replaced", [&] { testing::write_file(root / "Corvellium.exe", "quarantined"); },
       "restored launcher Corvellium.exe from release bridge1", "已修复 1 个损坏或缺失的文件"},
  };
  for (const auto& c : cases) {
    c.damage();
    const testing::ProcessResult run = testing::run_tool_answering_yes(arguments);
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(read_state(root, "rescue-result.json"),
              json({{"success", true}, {"release_id", "l2"}, {"main_application_confirmed", true}}))
        << c.name;
    EXPECT_EQ(installation_difference(root), "") << c.name;
    EXPECT_NE(last_log(root).find(c.logged), std::string::npos) << c.name;
    // The terminal front end prints the closing text; a window shows it.
    if (!testing::windows_paths()) {
      EXPECT_NE(run.out.find(c.summary), std::string::npos) << c.name << ": " << run.out;
    }
  }
  EXPECT_TRUE(fs::exists(root / "versions" / ".damaged" / "l2-3" / "crash.dmp")) << "moved away, not deleted";

  // A file whose object neither the cache nor the server still has: named,
  // and the installation left as it was.
  fs::remove(layered / "data" / "notes.txt");
  fs::remove(root / "cache" / "objects" / notes_digest);
  server.misbehave("layered/objects/" + notes_digest, {.statuses = {404, 404, 404, 404}});
  const testing::ProcessResult gone = testing::run_tool_answering_yes(arguments);
  const std::string url = server.base_url() + "layered/objects/" + notes_digest;
  const std::string message =
      "Cannot restore damaged file data/notes.txt of release l2: Update server returned HTTP 404\nURL: " + url;
  EXPECT_EQ(gone.exit_code, 1) << gone.err;
  EXPECT_EQ(read_state(root, "rescue-result.json"), json({{"success", false}, {"message", message}}));
  // The log keeps each entry on one line.
  EXPECT_NE(last_log(root).find("HTTP 404 URL: " + url), std::string::npos);
  EXPECT_FALSE(fs::exists(layered / "data" / "notes.txt"));
  EXPECT_TRUE(fs::exists(layered / "gui.exe")) << "the directory is where it was";
  EXPECT_FALSE(fs::exists(root / "versions" / ".damaged" / "l2-4"));
}

}  // namespace
}  // namespace native_update
