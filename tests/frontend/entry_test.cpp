// The tool as a real process: what the user sees, and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "frontend/installation_check.h"
#include "frontend/options.h"
#include "frontend/tool_version.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using namespace native_update::testing;

// First line of the refusals on standard error. Help and version go to standard output under the
// same title without its last two characters, 错误 ("error").
const std::string kTitle = "Corvellium 升级修复错误";

// The tool's standard output with the line ending of its platform made "\n".
std::string output_lines(std::string out) {
  // Erases only the "\r" of a pair and searches again from the start, so "a\r\r\nb" becomes
  // "a\r\nb" and then "a\nb". A "\r" with no "\n" after it stays.
  for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// Lists files and directories at every depth. The iterator's order is unspecified, so the paths
// are sorted to let two listings be compared with ==. Contents are not looked at.
std::vector<fs::path> files_below(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Compares the whole of standard error, so an extra or missing line fails too. The title and the
// final newline are added here; callers pass only what stands between them.
void expect_refusal(const ProcessResult& result, const std::string& message, const std::string& name) {
  EXPECT_EQ(result.exit_code, 1) << name;
  EXPECT_EQ(result.err, kTitle + "\n" + message + "\n") << name;
}

std::string program() { return path_to_utf8(repair_tool().filename()); }

// The first line is the refusal as it always was; the argument and the usage
// follow. Help and version are answers, not refusals.
TEST(Entry, AnswersHelpAndVersionAndNamesTheOptionItRefuses) {
  // Taken from the function that builds the usage, so the cases check where it appears and under
  // which program name, not its wording.
  const std::string usage = repair_usage(program());
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--ROOT", "x"}, 1, "", kTitle + "\nUnknown repair option\nOption not understood: --ROOT\n" + usage + "\n"},
      {{"--root=x"}, 1, "", kTitle + "\nUnknown repair option\nOption not understood: --root=x\n" + usage + "\n"},
      {{"-root", "x"}, 1, "", kTitle + "\nUnknown repair option\nOption not understood: -root\n" + usage + "\n"},
      {{"--root"}, 1, "", kTitle + "\nUnknown repair option\nOption needs a directory after it: --root\n" + usage + "\n"},
      {{"--frobnicate"}, 1, "",
       kTitle + "\nUnknown repair option\nOption not understood: --frobnicate\n" + usage + "\n"},
      {{"--help"}, 0, "Corvellium 升级修复\n" + usage + "\n", ""},
      {{"/?"}, 0, "Corvellium 升级修复\n" + usage + "\n", ""},
  };
  for (const auto& c : cases) {
    const ProcessResult result = run_program(repair_tool(), c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments[0];
    EXPECT_EQ(output_lines(result.out), c.out) << c.arguments[0];
    EXPECT_EQ(result.err, c.err) << c.arguments[0];
  }

  // The digest shown is the one of the publisher root the tool accepts.
  TemporaryDirectory directory;
  // The tool is not pointed at this installation; it only supplies the trust/root.json whose
  // digest is expected below.
  make_installation(directory.path() / "root");
  const ProcessResult version = run_program(repair_tool(), {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(output_lines(version.out), std::string("Corvellium 升级修复\nCorvellium 升级修复 ") + kToolVersion +
                                           "\n受信任的发布者根 trust/root.json 的 SHA-256：" +
                                           sha256_file_hex(directory.path() / "root" / "trust" / "root.json") + "\n");
}

// Each case breaks one thing in a fresh installation and expects exit code 1 with the complete
// message. The protocol case keeps the platform "windows-x64", so that the refusal over the
// edition cannot be what stops it.
TEST(Entry, RefusesInstallationsItMustNotRepairNamingTheDirectoryAndWhy) {
  TemporaryDirectory directory;
  const fs::path root = directory.path() / "root";
  const std::string shown = path_to_utf8(root);
  const std::string where = "\nInstallation directory: " + shown;
  const std::string not_installation = "Select the original managed Corvellium installation directory" + where;
  // Follows the directory only where install.json cannot be parsed: the byte FF and the empty
  // file. A document of "{}" parses, so it is refused over its platform without this advice.
  const std::string damaged = "\nDamaged file left unchanged: " + path_to_utf8(root / "state" / "install.json") +
                              "\n该文件已损坏，无法读取（断电或磁盘故障可能使文件被截断）。修复工具不会覆盖它；"
                              "请先备份整个安装目录，再联系软件供应商。";
  make_installation(root);

  const struct {
    const char* name;
    // Runs in the loop below, after the installation has been rebuilt, not while the table is
    // being filled.
    std::function<void()> damage;
    // What is passed to --root. It is the rebuilt installation except in the network case, which
    // damages nothing and gives another path.
    fs::path given;
    std::string message;
  } cases[] = {
      {"does not exist", [&] { fs::remove_all(root); }, root, not_installation + "\nIt does not exist"},
      {"a file", [&] { fs::remove_all(root); write_file(root, "{}"); }, root,
       not_installation + "\nIt is a file, not a directory"},
      {"an empty directory", [&] { fs::remove_all(root); fs::create_directories(root); }, root,
       not_installation + "\nIt has no state/install.json"},
      {"no active pointer", [&] { fs::remove(root / "state" / "active.json"); }, root,
       not_installation + "\nIt has no state/active.json"},
      {"versions is a file", [&] { fs::remove_all(root / "versions"); write_file(root / "versions", ""); }, root,
       not_installation + "\nIt has no versions directory"},
      {"windows 7 platform", [&] { write_file(root / "state" / "install.json", R"({"platform":"windows7-x64"})"); },
       root, "This repair tool is for the Windows 10/11 edition; the Windows 7 channel is independent" + where},
      {"no platform", [&] { write_file(root / "state" / "install.json", "{}"); }, root,
       "This repair tool is for the Windows 10/11 edition; the Windows 7 channel is independent" + where},
      {"trust root differs in one byte",
       [&] {
         std::string trust = read_file(root / "trust" / "root.json");
         // Flips the lowest bit of the last byte, so a final 0x0A would become 0x0B. The size
         // stays the same, and only a comparison of the content can notice.
         trust.back() ^= 1;
         write_file(root / "trust" / "root.json", trust);
       },
       root, "Installation publisher trust does not match this official repair tool" + where},
      {"network root", [] {}, network_roots().front(),
       "Use a local drive installation directory\nInstallation directory: " + network_roots().front()},
      {"newer installation protocol",
       [&] { write_file(root / "state" / "install.json", R"({"platform":"windows-x64","protocol":2})"); }, root,
       "Unsupported installation protocol"},
      {"damaged install document shown with replacement characters",
       [&] { write_file(root / "state" / "install.json", "\xff"); }, root,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '\xEF\xBF\xBD'" + where + damaged},
      {"install document cut to nothing", [&] { write_file(root / "state" / "install.json", ""); }, root,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal" + where + damaged},
  };
  for (const auto& c : cases) {
    // Starts every case from nothing, so that damage does not add up. remove_all also clears the
    // plain file that the "a file" case leaves in place of the directory, and accepts a root that
    // is already gone.
    fs::remove_all(root);
    make_installation(root);
    c.damage();
    expect_refusal(run_program(repair_tool(), {"--root", c.given.string()}), c.message, c.name);
  }
}

TEST(Entry, RefusesARootReachedThroughALink) {
  TemporaryDirectory directory;
  make_installation(directory.path() / "root");
  // The link leads to a complete installation, which leaves the link itself as the only ground for
  // refusal. The message must name the path as given, not the target.
  if (!make_directory_link(directory.path() / "root", directory.path() / "linked")) GTEST_SKIP() << kNoDirectoryLinks;
  expect_refusal(run_program(repair_tool(), {"--root", (directory.path() / "linked").string()}),
                 "Reparse point in installation path\nInstallation directory: " +
                     path_to_utf8(directory.path() / "linked"),
                 "root through a link");
}

// Standard input is empty: the confirmation is answered No, which ends the
// tool with 0 before anything is written.
TEST(Entry, AcceptsTheRootGivenOrTheToolsOwnDirectoryAndAsksFirst) {
  TemporaryDirectory directory;
  // Keeps discovery to instances below this temporary directory, so an application that happens to
  // run on the machine cannot change the outcome. It has to stay in scope for all runs of the
  // tool.
  const ScopedVariable own_instances_only(kDiscoveryTestScopeVariable, directory.path().u16string());
  const fs::path root = directory.path() / "root";
  make_installation(root);
  // Placed in the root itself, because the run without arguments has to recognise the directory
  // its executable lies in.
  const fs::path copy = root / repair_tool().filename();
  fs::copy_file(repair_tool(), copy);
  // Taken after the copy, so that the tool's own file is in both listings.
  const std::vector<fs::path> before = files_below(root);
  const std::string question = "安装位置：" + path_to_utf8(root) + "\n当前版本：1.0.0\n\n";

  // "root/state/.." is the root by a detour. The question must show the plain path, so the tool
  // has to normalise the argument before displaying it.
  const ProcessResult given = run_program(repair_tool(), {"--root", (root / "state" / "..").string()});
  const ProcessResult own = run_program(copy, {});
  for (const ProcessResult& result : {given, own}) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Searched for rather than compared, since the prompt has more text around this block. Line
    // endings are evened out first because the expected text uses "\n".
    EXPECT_NE(output_lines(result.err).find(question), std::string::npos) << result.err;
  }
  // Equal listings show that neither run added or removed an entry.
  EXPECT_EQ(files_below(root), before);

  // An active pointer that cannot be read is the repair's to report, in its
  // outcome: the question is still asked, and nothing is written before it.
  write_file(root / "state" / "active.json", "");
  // The pointer exists but is empty, which still counts as an installation; a missing one is
  // refused, as the "no active pointer" case above shows.
  const ProcessResult damaged = run_program(repair_tool(), {"--root", root.string()});
  EXPECT_EQ(damaged.exit_code, 0) << damaged.err;
  // The newlines on both sides demand the complete line: the version reads "unknown" with the
  // reason, where the intact installation showed 1.0.0.
  EXPECT_NE(output_lines(damaged.err).find("\n当前版本：未知（state/active.json 无法读取）\n"), std::string::npos)
      << damaged.err;
  // Still empty: answering No leaves the damaged pointer as it was found.
  EXPECT_EQ(read_file(root / "state" / "active.json"), "");
}

// The tool lies in a directory that is no installation and no instance runs below it, so it has no
// root to offer and turns to the dialog. A cancelled dialog is no refusal: exit code 0, and not
// even the title is printed.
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
