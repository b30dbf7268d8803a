/*
 * Starts real fake applications and checks how they are found by directory, asked to close and
 * launched detached. Each application reports its state through a file, and the tests wait for
 * that report before they ask anything, since a process that was just started may not be ready.
 * The fixture keeps three applications running that differ in place or program name, so each rule
 * for what counts has a counterexample. A separate test covers one directory reached through two
 * drive letters, and skips itself where no second letter exists.
 */
#include "runtime/processes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "foundation/errors.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/fake_app.h"
#include "support/failure.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::wait_for_gui_state;

// Changes the whole path, including the parts above the test's own directory, so a comparison that
// folds just the last component would fail.
fs::path upper_cased(const fs::path& path) {
  std::u16string upper;
  EXPECT_TRUE(platform::upper_case(path.u16string(), &upper));
  return fs::path(upper);
}

// Three fake applications: gui.exe below versions/, gui.exe elsewhere and
// the same program under another name below versions/.
class RunningApplications : public ::testing::Test {
 protected:
  // Starts all three before waiting for the first, so their start-up times overlap. A fatal
  // assertion here makes GoogleTest skip the test body, so tests may rely on three running
  // entries.
  void SetUp() override {
    versions_ = directory_.path() / "root" / "versions";
    const fs::path release = testing::install_fake_application(versions_ / "r1");
    const fs::path elsewhere = testing::install_fake_application(directory_.path() / "elsewhere");
    const fs::path renamed = testing::install_fake_application(versions_ / "r2");
    fs::rename(renamed / "gui.exe", renamed / "other.exe");
    for (const auto& [where, program] : {std::pair{release, "gui.exe"}, {elsewhere, "gui.exe"}, {renamed, "other.exe"}}) {
      // Registered before the start, so that an application is also closed when a later start
      // throws or the wait below fails.
      started_.push_back(std::make_unique<testing::StartedApplication>(where));
      start_detached(where / program, {}, where);
    }
    // This order is what the tests index by: front() is the one in versions/r1 and running_[1] the
    // one elsewhere.
    for (const fs::path& where : {release, elsewhere, renamed}) {
      const std::uint32_t pid = wait_for_gui_state(where, "running");
      ASSERT_NE(pid, 0u) << where;
      running_.push_back({where, pid});
    }
  }

  testing::TemporaryDirectory directory_;
  fs::path versions_;
  std::vector<std::pair<fs::path, std::uint32_t>> running_;
  std::vector<std::unique_ptr<testing::StartedApplication>> started_;  // closes them on every path
};

// r1 and r2 both have a live process, but r2's runs as other.exe and so does not count. The path
// "r" checks that matching goes by whole components: as plain text, versions/r is a prefix of
// versions/r1/gui.exe.
TEST_F(RunningApplications, OnlyApplicationExecutablesBelowTheDirectoryCount) {
  EXPECT_TRUE(application_running(versions_));
  EXPECT_TRUE(application_running(upper_cased(versions_))) << "letter case must not matter";
  EXPECT_TRUE(application_running(versions_ / "r1" / "."));
  EXPECT_FALSE(application_running(versions_ / "r2")) << "other.exe is not an application executable";
  EXPECT_FALSE(application_running(directory_.path() / "versions"));
  EXPECT_FALSE(application_running(versions_ / "r"))
      << "a prefix of a directory name is not the directory";
}

TEST_F(RunningApplications, AskToCloseEndsOnlyThatApplicationPolitely) {
  const auto& [where, pid] = running_.front();
  ask_to_close(pid);
  // The application itself reports "closed", which a killed process could not do; the same pid
  // shows that it is the one that was asked.
  EXPECT_EQ(wait_for_gui_state(where, "closed"), pid);
  // The report comes before the process is gone, so its exit is polled for up to 500 times 20 ms,
  // ten seconds. The renamed program in r2 still runs and must not keep the answer true.
  for (int i = 0; i < 500 && application_running(versions_); ++i) platform::sleep_milliseconds(20);
  EXPECT_FALSE(application_running(versions_));
  EXPECT_EQ(wait_for_gui_state(directory_.path() / "elsewhere", "running"), running_[1].second);
}

// `directory` through another drive letter mapped to the same place
// (Windows: a SUBST drive; Wine: a link in the prefix's dosdevices, which
// scripts/wine-run makes for drive C:), or nothing.
std::optional<fs::path> through_another_drive(const fs::path& directory) {
  if (!testing::windows_paths()) return std::nullopt;
  // Finding this marker through another letter proves that both paths reach the same directory,
  // not just one with the same name on a different drive.
  testing::write_file(directory / "spelling-marker", "");
  std::optional<fs::path> found;
  for (char letter = 'D'; letter <= 'Z' && !found; ++letter) {
    // Swaps the drive and keeps the rest: C:\Temp\x becomes Q:\Temp\x. A letter therefore matches
    // only if the same relative path below it leads to the directory.
    const fs::path candidate = fs::path(std::string(1, letter) + ":\\") / directory.relative_path();
    std::error_code error;
    // The overload with an error code keeps unmapped letters and drives that are not ready from
    // throwing and ending the search.
    if (candidate.root_name() != directory.root_name() && fs::exists(candidate / "spelling-marker", error)) {
      found = candidate;
    }
  }
  fs::remove(directory / "spelling-marker");
  return found;
}

// One directory under two drive letters: the image path names the drive the
// application was started from, the directory asked about may name the
// other, as a root given through a SUBST drive does.
TEST(ApplicationRunning, SeesTheApplicationThroughAnotherDriveLetter) {
  testing::TemporaryDirectory directory;
  const auto other = through_another_drive(directory.path());
  if (!other) {
    GTEST_SKIP() << "Windows only: needs a second drive letter for the same directory (under Wine, "
                    "scripts/wine-run maps Q: to drive C:)";
  }
  const fs::path versions = directory.path() / "root" / "versions";
  const fs::path other_versions = *other / "root" / "versions";
  testing::install_fake_application(versions / "r1");
  const struct {
    const char* name;
    fs::path started_from;
    fs::path asked;
  } cases[] = {
      {"started through the other drive", other_versions, versions},
      {"asked about through the other drive", versions, other_versions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same state file, and a report from the earlier run must not be taken for
    // this one's.
    fs::remove(testing::gui_state_file(versions / "r1"));
    // Lives for one row, so the first row's application is closed before the second row starts its
    // own.
    const testing::StartedApplication started(versions / "r1");
    start_detached(c.started_from / "r1" / "gui.exe", {}, c.started_from / "r1");
    ASSERT_NE(wait_for_gui_state(versions / "r1", "running"), 0u);
    EXPECT_TRUE(application_running(c.asked));
    EXPECT_TRUE(same_directory(c.started_from, c.asked));
    // Being below a directory is not being that directory: r1 lies inside the asked one, and
    // same_directory must still say no.
    EXPECT_FALSE(same_directory(c.started_from / "r1", c.asked));
  }
}

// The expected text has no platform switch, so POSIX builds must report a missing program as
// Windows error 2, file not found, too.
TEST(StartDetached, AMissingProgramFails) {
  testing::TemporaryDirectory directory;
  EXPECT_EQ(testing::failure_of([&] { start_detached(directory.path() / "missing.exe", {}, directory.path()); }),
            "Start helper: Windows error 2");
}

}  // namespace
}  // namespace native_update
