/*
 * Checks the step from a relative name to a file system path: the Windows naming rules and length
 * limits, which hold on every platform, the single spelling of a path, and the refusal of network
 * roots and links. The functions under test throw, and failure_of turns the exception into its
 * message, with an empty string for success, so a table row needs only one expected text. The two
 * classes that remember inspected directories are held against the plain calls: they must give the
 * same verdicts, even when the tree changes after the inspection. Tests that need directory links
 * skip where none can be made.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "support/temporary_directory.h"
#include "support/failure.h"
#include "support/platform_forms.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;
using testing::TemporaryDirectory;

TEST(JoinRelative, AppliesTheWindowsPathRules) {
  TemporaryDirectory directory;
  const fs::path root = directory.path();
  // A trailing slash has a message of its own, while an empty element at the front or in the
  // middle is merely unsafe. Reserved names are matched without regard to case and only up to the
  // first dot, with spaces before it ignored, so "nul .txt" is refused. Superscript digits count
  // as port numbers, but COM0 and LPT10 pass. The literal with \x7f is split because the b after
  // it would be read as another hex digit.
  const struct {
    std::string relative;
    std::string error;  // "" when accepted
  } cases[] = {
      {"state/install.json", ""},
      {"state\\install.json", "Invalid relative path"},
      {"", "Invalid relative path"},
      {"state/", "Empty path component"},
      {"/state", "Unsafe Windows path"},
      {"state//x", "Unsafe Windows path"},
      {"./state", "Unsafe Windows path"},
      {"../x", "Unsafe Windows path"},
      {"state/..", "Unsafe Windows path"},
      {"state/x.", "Unsafe Windows path"},
      {"state/x ", "Unsafe Windows path"},
      {"state/a:b", "Unsafe Windows path"},
      {"state/~x", "Unsafe Windows path"},
      {"state/a\tb", "Unsafe Windows path"},
      {"state/a\x7f" "b", ""},
      {"a<b", "Unsafe Windows path"},   {"a>b", "Unsafe Windows path"},
      {"a\"b", "Unsafe Windows path"},  {"a|b", "Unsafe Windows path"},
      {"a?b", "Unsafe Windows path"},   {"a*b", "Unsafe Windows path"},
      {"state/aux.json", "Reserved Windows path"},
      {"state/CON", "Reserved Windows path"},
      {"state/Nul", "Reserved Windows path"},
      {"state/con.txt", "Reserved Windows path"},
      {"state/com1.txt", "Reserved Windows path"},
      {"state/LPT1.log", "Reserved Windows path"},
      {"state/LPT\u00B3", "Reserved Windows path"},
      {"state/com\u00B2", "Reserved Windows path"},
      {"state/conin$", "Reserved Windows path"},
      {"CLOCK$.x", "Reserved Windows path"},
      {"nul .txt", "Reserved Windows path"},
      {"state/COM0", ""},
      {"state/LPT10", ""},
      {"state/console.json", ""},
      {"数据/é.json", ""},
      {"state/\xC3\x28", "Invalid UTF-8"},
  };
  // Nothing exists below the root, so the accepted rows also show that joining does not require
  // the file or its directory.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { join_relative(root, c.relative); }), c.error) << c.relative;
  }
  // The slashes of the relative name become path elements, so the result equals one joined element
  // by element.
  EXPECT_EQ(join_relative(root, "state/install.json"), root / "state" / "install.json");
}

TEST(JoinRelative, LimitsTheResultAndItsDirectoryInUtf16Units) {
  TemporaryDirectory directory;
  // Measured at run time, as the temporary directory differs in length from one machine to the
  // next.
  const std::size_t base_units = directory.path().u16string().size() + 1;  // with the separator
  // Gives a path of exactly `units` units by padding one element: with 41 base units, 250 needs
  // 209 letters. `units` must not be below base_units, or the unsigned subtraction wraps round.
  const auto base_of_length = [&](std::size_t units) { return directory.path() / std::string(units - base_units, 'd'); };
  const std::string too_long = "Installation path too long; choose a shorter directory";

  // A 250-unit root refuses every file name: the parent already exceeds 247.
  EXPECT_EQ(failure_of([&] { join_relative(base_of_length(250), "a"); }), too_long);
  // 247 for the directory, 1 for the separator and 11 for the name make 259, the longest result
  // accepted.
  EXPECT_EQ(failure_of([&] { join_relative(base_of_length(247), std::string(11, 'f')); }), "");   // 259
  // One letter more makes 260, although the directory itself is still within its limit.
  EXPECT_EQ(failure_of([&] { join_relative(base_of_length(247), std::string(12, 'f')); }), too_long);  // 260
  // The whole path has only 250 units, so it is the directory alone, one over 247, that is
  // refused.
  EXPECT_EQ(failure_of([&] { join_relative(base_of_length(248), "f"); }), too_long);
  // U+1F600 counts as two units.
  EXPECT_EQ(failure_of([&] { join_relative(base_of_length(247), std::string(9, 'f') + "\xF0\x9F\x98\x80"); }), "");
  // 247 + 1 + 10 + 2 is 260, where the nine letters above gave 259. Counting UTF-8 bytes would
  // refuse the line above, and counting code points would accept this one.
  EXPECT_EQ(failure_of([&] { join_relative(base_of_length(247), std::string(10, 'f') + "\xF0\x9F\x98\x80"); }), too_long);
}

// Every spelling of one path normalises to the same text, whether it is
// already normal (kept as it is) or not.
TEST(NormalisePath, GivesEverySpellingOfAPathOneText) {
  TemporaryDirectory directory;
  const fs::path root = directory.path();
  const fs::path normal = root / "a" / "b";
  // Built in the native character type, which is wide on Windows and narrow elsewhere, so that it
  // can be added to native path text.
  const fs::path::string_type separator(1, fs::path::preferred_separator);
  // The doubled separator has to be put together as text, because the / operator would insert only
  // one. Joining with "" leaves a trailing separator, which must go as well.
  const fs::path forms[] = {
      normal,
      root / "a" / "." / "b",
      root / "a" / "c" / ".." / "b",
      fs::path(root.native() + separator + separator + fs::path("a").native() + separator + fs::path("b").native()),
      normal / "",
      root / fs::path("a/b"),  // "/" inside, as Windows also reads it
  };
  // Compares the native text, since path equality goes element by element and would take a doubled
  // separator for a single one.
  for (const fs::path& form : forms) EXPECT_EQ(normalise_path(form).native(), normal.native()) << form;
  EXPECT_EQ(normalise_path(root).native(), root.native());
  // A relative path is taken from the current directory, and it need not exist.
  EXPECT_EQ(normalise_path("x").native(), (fs::current_path() / "x").native());
}

TEST(InspectInstallationPath, RefusesNetworkRoots) {
  TemporaryDirectory directory;
  // An installation directory may still have to be made, so missing elements are no reason to
  // refuse.
  EXPECT_EQ(failure_of([&] { inspect_installation_path(directory.path() / "not" / "yet" / "there"); }), "");
  EXPECT_EQ(failure_of([&] { inspect_installation_path(directory.path()); }), "");
  // The roots come from the support code because their form depends on the platform.
  for (const std::string& root : testing::network_roots()) {
    EXPECT_EQ(failure_of([&] { inspect_installation_path(root); }), "Use a local drive installation directory") << root;
  }
}

TEST(InspectInstallationPath, RefusesReparsePoints) {
  TemporaryDirectory directory;
  fs::create_directories(directory.path() / "real" / "inner");
  if (!testing::make_directory_link(directory.path() / "real", directory.path() / "link")) {
    GTEST_SKIP() << testing::kNoDirectoryLinks;
  }
  // The link is neither the last element nor the parent of the file, and x.json does not exist, so
  // every existing element on the way has to be looked at.
  EXPECT_EQ(failure_of([&] { inspect_installation_path(directory.path() / "link" / "inner" / "x.json"); }),
            "Reparse point in installation path");
  // Joining makes the same inspection, so a caller that only joins is refused as well.
  EXPECT_EQ(failure_of([&] { join_relative(directory.path(), "link/inner"); }), "Reparse point in installation path");
}

// Below a directory inspected once, a link put in place of an element since
// is refused; one put in place of an ancestor is refused where the platform
// names files by their whole path, and elsewhere changes nothing: a file made
// at the path lands in the directory inspected.
TEST(InspectedDirectory, ALinkPutInPlaceAfterItsInspectionLeadsNowhereElse) {
  // Decides the one row whose outcome depends on the platform.
  const bool by_whole_path = testing::windows_paths();
  const struct {
    const char* name;
    // Changes the tree below `top` once `top`/root/cache is held.
    void (*change)(const fs::path& top);
    std::string error;
    const char* lands_in;  // below `top`, when accepted
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, "", "root"},
      {"a link below it",
       [](const fs::path& top) {
         // The directory is empty, so a plain remove takes it away and frees its name for the
         // link.
         fs::remove(top / "root" / "cache" / "objects");
         testing::make_directory_link(top / "elsewhere" / "cache" / "objects", top / "root" / "cache" / "objects");
       },
       "Reparse point in installation path", nullptr},
      {"an ancestor replaced by a link to a tree alike",
       [](const fs::path& top) {
         // The tree behind the link has the same cache/objects inside. The path therefore resolves
         // either way, and only the place where the file lands tells which tree was used.
         fs::rename(top / "root", top / "moved");
         testing::make_directory_link(top / "elsewhere", top / "root");
       },
       by_whole_path ? "Reparse point in installation path" : "", "moved"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory directory;
    const fs::path top = directory.path();
    fs::create_directories(top / "root" / "cache" / "objects");
    fs::create_directories(top / "elsewhere" / "cache" / "objects");
    // The changes in the table ignore whether their link was made, so this first tries out if
    // links work at all.
    if (!testing::make_directory_link(top / "elsewhere", top / "probe")) GTEST_SKIP() << testing::kNoDirectoryLinks;
    // Has to be made before the change and live until the end of the round: it is what ties the
    // later calls to the directory as it was inspected.
    const InspectedDirectory held(top / "root" / "cache");
    c.change(top);
    const fs::path file = top / "root" / "cache" / "objects" / "x";
    const std::string error = failure_of([&] { inspect_installation_path(file); });
    EXPECT_EQ(error, c.error) << c.name;
    // After a refusal no file is made, so there is no landing place to check.
    if (!error.empty() || c.lands_in == nullptr) continue;
    platform::File made;
    EXPECT_TRUE(platform::create_new_file(file, &made)) << c.name;
    // Looks for the file by its real place and not by the path used to create it. After the swap
    // that is moved/cache/objects/x, and nothing may reach elsewhere.
    EXPECT_TRUE(fs::exists(top / c.lands_in / "cache" / "objects" / "x")) << c.name;
  }
}

// The directories of a batch: the join's path and verdict, with no call for
// a file whose directory is missing, and a link refused as join_relative
// refuses it.
TEST(InspectedDirectories, JoinsAsJoinRelativeDoes) {
  const struct {
    const char* name;
    const char* relative;
    bool in_existing_directory;
    std::string error;
  } cases[] = {
      {"a file of an existing directory", "real/inner/x", true, ""},
      {"a file of a missing directory", "missing/deeper/x", false, ""},
      {"a file of a link", "link/x", false, "Reparse point in installation path"},
      {"a file of a dangling link", "dangling/x", false, "Reparse point in installation path"},
  };
  TemporaryDirectory directory;
  const fs::path base = directory.path();
  fs::create_directories(base / "real" / "inner");
  // The directory gone is never created, so the second link points nowhere. It must be refused as
  // a link and not pass for a missing directory.
  if (!testing::make_directory_link(base / "real", base / "link") ||
      !testing::make_directory_link(base / "gone", base / "dangling")) {
    GTEST_SKIP() << testing::kNoDirectoryLinks;
  }
  // One object serves all rows and both rounds, so answers it remembers are tested along with
  // fresh ones.
  InspectedDirectories directories;
  for (int round = 0; round < 2; ++round) {  // the second from what the first learnt
    for (const auto& c : cases) {
      // Starts as the opposite of what is expected, so a call that forgets to set it fails the
      // check.
      bool in_existing_directory = !c.in_existing_directory;
      fs::path joined;
      EXPECT_EQ(failure_of([&] { joined = directories.join(base, c.relative, &in_existing_directory); }), c.error)
          << c.name;
      // A refused join throws, so there is neither a path nor a flag to compare.
      if (!c.error.empty()) continue;
      EXPECT_EQ(joined, join_relative(base, c.relative)) << c.name;
      EXPECT_EQ(in_existing_directory, c.in_existing_directory) << c.name;
    }
  }
}

}  // namespace
}  // namespace native_update
