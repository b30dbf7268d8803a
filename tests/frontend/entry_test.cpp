// The tool as a real process: what the user sees, and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "foundation/text.h"
#include "frontend/installation_check.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using namespace native_update::testing;

const std::string kTitle = "Corvellium 升级修复错误";

// The tool's standard output with the line ending of its platform made "\n".
std::string output_lines(std::string out) {
  for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  return out;
}

std::vector<fs::path> files_below(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

void expect_refusal(const ProcessResult& result, const std::string& message, const std::string& name) {
  EXPECT_EQ(result.exit_code, 1) << name;
  EXPECT_EQ(result.err, kTitle + "\n" + message + "\n") << name;
}

TEST(Entry, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> cases = {{"--ROOT", "x"}, {"--root=x"}, {"-root", "x"}, {"--root"}};
  for (const auto& arguments : cases) {
    expect_refusal(run_program(repair_tool(), arguments), "Unknown repair option", arguments[0]);
  }
}

TEST(Entry, RefusesInstallationsItMustNotRepair) {
  TemporaryDirectory directory;
  const fs::path root = directory.path() / "root";
  make_installation(root);

  const struct {
    const char* name;
    std::function<void()> damage;
    fs::path given;
    std::string message;
  } cases[] = {
      {"not an installation", [&] { fs::remove(root / "state" / "active.json"); }, root,
       "Select the original managed Corvellium installation directory"},
      {"windows 7 platform", [&] { write_file(root / "state" / "install.json", R"({"platform":"windows7-x64"})"); },
       root, "This repair tool is for the Windows 10/11 edition; the Windows 7 channel is independent"},
      {"no platform", [&] { write_file(root / "state" / "install.json", "{}"); }, root,
       "This repair tool is for the Windows 10/11 edition; the Windows 7 channel is independent"},
      {"trust root differs in one byte",
       [&] {
         std::string trust = read_file(root / "trust" / "root.json");
         trust.back() ^= 1;
         write_file(root / "trust" / "root.json", trust);
       },
       root, "Installation publisher trust does not match this official repair tool"},
      {"network root", [] {}, network_roots().front(), "Use a local drive installation directory"},
      {"newer installation protocol",
       [&] { write_file(root / "state" / "install.json", R"({"platform":"windows-x64","protocol":2})"); }, root,
       "Unsupported installation protocol"},
      {"damaged install document shown with replacement characters",
       [&] { write_file(root / "state" / "install.json", "\xff"); }, root,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    make_installation(root);
    c.damage();
    expect_refusal(run_program(repair_tool(), {"--root", c.given.string()}), c.message, c.name);
  }
}

TEST(Entry, RefusesARootReachedThroughALink) {
  TemporaryDirectory directory;
  make_installation(directory.path() / "root");
  if (!make_directory_link(directory.path() / "root", directory.path() / "linked")) GTEST_SKIP() << kNoDirectoryLinks;
  expect_refusal(run_program(repair_tool(), {"--root", (directory.path() / "linked").string()}),
                 "Reparse point in installation path", "root through a link");
}

// Standard input is empty: the confirmation is answered No, which ends the
// tool with 0 before anything is written.
TEST(Entry, AcceptsTheRootGivenOrTheToolsOwnDirectoryAndAsksFirst) {
  TemporaryDirectory directory;
  const ScopedVariable own_instances_only(kDiscoveryTestScopeVariable, directory.path().u16string());
  const fs::path root = directory.path() / "root";
  make_installation(root);
  const fs::path copy = root / repair_tool().filename();
  fs::copy_file(repair_tool(), copy);
  const std::vector<fs::path> before = files_below(root);
  const std::string question = "安装位置：" + path_to_utf8(root) + "\n当前版本：1.0.0\n\n";

  const ProcessResult given = run_program(repair_tool(), {"--root", (root / "state" / "..").string()});
  const ProcessResult own = run_program(copy, {});
  for (const ProcessResult& result : {given, own}) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(output_lines(result.err).find(question), std::string::npos) << result.err;
  }
  EXPECT_EQ(files_below(root), before);
}

TEST(Entry, CancelledDialogExitsQuietly) {
  TemporaryDirectory directory;
  const ScopedVariable own_instances_only(kDiscoveryTestScopeVariable, directory.path().u16string());
  const fs::path copy = directory.path() / repair_tool().filename();
  fs::copy_file(repair_tool(), copy);
  const ProcessResult result = run_program(copy, {});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace native_update
