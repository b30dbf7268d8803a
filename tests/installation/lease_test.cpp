#include "installation/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/text.h"
#include "support/child_actions.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;

const std::string kBusy = "Installation is busy; close the application normally and retry";

TEST(Lease, SecondHolderInThisProcessFailsAtOnce) {
  testing::TemporaryDirectory directory;
  testing::make_installation(directory.path());
  const InstallationContext context = open_installation(directory.path(), false);
  {
    const InstallationLease held = acquire_lease(context, "state/update.lock");
    EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/update.lock"); }), kBusy);
    EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/launch.lock"); }), "");
  }
  EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/update.lock"); }), "");
  EXPECT_TRUE(fs::exists(directory.path() / "state" / "update.lock"));
}

TEST(Lease, HolderInAnotherProcessMakesTakersFail) {
  testing::TemporaryDirectory directory;
  testing::make_installation(directory.path());
  const InstallationContext context = open_installation(directory.path(), false);
  const fs::path lease = directory.path() / "state" / "update.lock";
  testing::start_program(testing::this_test_executable(),
                         testing::child_action_command("hold-lease", {path_to_utf8(lease)}));
  for (int i = 0; i < 1500 && !fs::exists(fs::path(lease) += ".held"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(fs::path(lease) += ".held")) << "the helper never took the lease";

  EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/update.lock"); }), kBusy);

  testing::write_file(fs::path(lease) += ".release", "");
  std::string failure = kBusy;
  for (int i = 0; i < 1500 && failure == kBusy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failure = failure_of([&] { acquire_lease(context, "state/update.lock"); });
  }
  EXPECT_EQ(failure, "") << "the lease stayed held after its holder ended";
  EXPECT_TRUE(fs::exists(lease));
}

}  // namespace
}  // namespace native_update
