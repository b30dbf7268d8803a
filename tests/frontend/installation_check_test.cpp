// Recognising an installation root, and finding one from running instances.
#include "frontend/installation_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/paths.h"
#include "foundation/text.h"
#include "support/child_actions.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using namespace native_update::testing;

// The test executable running as `gui.exe` in a version directory, until the
// object is destroyed.
class RunningInstance {
 public:
  // Returns once the child has created lease.held, or after 1000 waits of 10 ms, about 10 seconds,
  // without it. A test that depends on the instance running has to check for that file itself.
  RunningInstance(const fs::path& version_directory, const fs::path& signals) : lease_(signals / "lease") {
    const fs::path gui = version_directory / "gui.exe";
    fs::create_directories(version_directory);
    fs::create_directories(signals);
    // copy_file throws if the target exists, so the version directory must not hold a gui.exe yet.
    fs::copy_file(this_test_executable(), gui);
    start_program(gui, child_action_command("hold-lease", {path_to_utf8(lease_)}));
    // += extends the file name of a temporary copy, giving "lease.held" beside "lease"; lease_
    // itself is unchanged.
    for (int i = 0; i < 1000 && !fs::exists(fs::path(lease_) += ".held"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Asks the child to end, then allows it 200 ms to do so. The temporary directory is declared
  // before the instance and so removed after it, and Windows does not delete the image of a
  // running program.
  ~RunningInstance() {
    write_file(fs::path(lease_) += ".release", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A destroyed copy would release the child while the other object still counts on it.
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;

 private:
  fs::path lease_;
};

TEST(IsInstallationRoot, AnswersNoForWhatThePathRulesRefuse) {
  TemporaryDirectory directory;
  make_installation(directory.path() / "root");
  EXPECT_TRUE(is_installation_root(directory.path() / "root"));

  // The second path is the directory, a separator and filler: with a directory of 40 units, 40 + 1
  // + 216 = 257. This needs a temporary directory shorter than 256 units.
  std::vector<std::pair<std::string, fs::path>> cases = {
      {"incomplete", directory.path()},
      {"257 units long", directory.path() / std::string(256 - directory.path().u16string().size(), 'd')},
  };
  for (const std::string& root : network_roots()) cases.emplace_back("network share", root);
  if (!windows_paths()) {
    // A name of 240 bytes fits the usual Linux limit of 255, so the installation can be created in
    // full and only the length of the paths inside it speaks against it.
    const fs::path deep = directory.path() / std::string(240, 'd');
    make_installation(deep);
    cases.emplace_back("complete, but its files' paths are too long", deep);
  }
  if (make_directory_link(directory.path() / "root", directory.path() / "linked")) {
    cases.emplace_back("under a link", directory.path() / "linked");
  }
  for (const auto& [name, candidate] : cases) {
    // Starts as true, so that a call that throws and assigns nothing fails the second check as
    // well.
    bool recognised = true;
    EXPECT_EQ(failure_of([&] { recognised = is_installation_root(candidate); }), "") << name;
    EXPECT_FALSE(recognised) << name;
  }
}

TEST(DiscoverRoot, FollowsTheOneRunningInstanceAndAsksWhenThereAreTwo) {
  TemporaryDirectory directory;
  const ScopedVariable own_instances_only(kDiscoveryTestScopeVariable, directory.path().u16string());
  const fs::path first = directory.path() / "first";
  const fs::path second = directory.path() / "second";
  make_installation(first);
  make_installation(second);
  // The tool runs from a directory that is no installation, without a terminal:
  // a dialog is cancelled, and it exits quietly; a found root is shown in the
  // confirmation, which is answered No.
  const fs::path tool = directory.path() / "elsewhere" / repair_tool().filename();
  fs::create_directories(tool.parent_path());
  fs::copy_file(repair_tool(), tool);

  // The image is first/versions/1.0.0/gui.exe, so the root to be found lies three levels above it.
  const RunningInstance one(first / "versions" / "1.0.0", directory.path() / "one");
  const ProcessResult found = run_program(tool, {});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_NE(found.err.find("安装位置：" + path_to_utf8(first) + "\n"), std::string::npos) << found.err;

  // A found installation the tool refuses is named with what led to it.
  const std::string trust = read_file(first / "trust" / "root.json");
  // A trailing space leaves the JSON equivalent but changes its bytes, which is enough for a
  // refusal. The original is put back right after the run, so that the last stage has two
  // acceptable installations.
  write_file(first / "trust" / "root.json", trust + " ");
  const ProcessResult refused = run_program(tool, {});
  write_file(first / "trust" / "root.json", trust);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Corvellium 升级修复错误\n"
                         "Installation publisher trust does not match this official repair tool\n"
                         "Installation directory: " + path_to_utf8(first) + " (found from the running application " +
                             path_to_utf8(normalise_path(first / "versions" / "1.0.0" / "gui.exe")) + ")\n");

  // The first instance is still running, as it lives to the end of the test, so two roots now
  // compete.
  const RunningInstance two(second / "versions" / "2.0.0", directory.path() / "two");
  const ProcessResult asked = run_program(tool, {});
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  // Had the tool picked either root, its confirmation would appear on standard error.
  EXPECT_EQ(asked.out + asked.err, "") << "the dialog was not shown";
}

// Any process called gui.exe on the machine is listed, also one whose image
// path is no UTF-8 (it has no Windows spelling): such an instance is passed
// over, and the tool goes on to its dialog.
TEST(DiscoverRoot, AnInstanceWhosePathIsNoUtf8IsPassedOver) {
  if (windows_paths()) GTEST_SKIP() << "Linux only: Windows names are UTF-16";
  TemporaryDirectory directory;
  const ScopedVariable own_instances_only(kDiscoveryTestScopeVariable, directory.path().u16string());
  const fs::path tool = directory.path() / "elsewhere" / repair_tool().filename();
  fs::create_directories(tool.parent_path());
  fs::copy_file(repair_tool(), tool);
  // The byte FF never occurs in UTF-8. The signal files go to a directory with an ordinary name
  // because their path is converted to UTF-8 for the child's command line.
  const RunningInstance odd(directory.path() / "odd\xff" / "versions" / "1.0.0", directory.path() / "signals");
  // Without a running instance the tool would reach the dialog just the same, and the test would
  // pass without testing anything.
  ASSERT_TRUE(fs::exists(directory.path() / "signals" / "lease.held")) << "the instance runs";
  const ProcessResult result = run_program(tool, {});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
}

TEST(DiscoverRoot, ToolInAnOverlongDirectoryShowsTheDialog) {
  if (windows_paths()) GTEST_SKIP() << "Linux only: Windows cannot start a program from a 257-unit directory";
  TemporaryDirectory directory;
  const ScopedVariable own_instances_only(kDiscoveryTestScopeVariable, directory.path().u16string());
  // Filler brings the tool's directory to 257 units, as above. Its own directory is then no
  // candidate, and that must lead to the dialog, not to an error.
  const fs::path tool = directory.path() / std::string(256 - directory.path().u16string().size(), 'd') /
                        repair_tool().filename();
  fs::create_directories(tool.parent_path());
  fs::copy_file(repair_tool(), tool);
  const ProcessResult result = run_program(tool, {});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace native_update
