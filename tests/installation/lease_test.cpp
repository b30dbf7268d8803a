/*
 * Checks that a lease on one file of an installation shuts out further takers, first inside this
 * process and then against a child process. Each test opens a context on its own temporary
 * installation and turns the result of acquire_lease into text through failure_of, where an empty
 * string means success. Releasing is tested by ending the holder's scope and taking the lease
 * again.
 */
#include "installation/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "foundation/text.h"
#include "support/failure.h"
#include "support/holding_child.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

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
    // A lease covers one file only, so holding update.lock leaves launch.lock free.
    EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/launch.lock"); }), "");
  }
  EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/update.lock"); }), "");
  // Releasing gives up the hold but leaves the lock file on disk.
  EXPECT_TRUE(fs::exists(directory.path() / "state" / "update.lock"));
}

// The taker's message names the holder. Wine's Restart Manager lists no
// process for any file, so under Wine the name is left out and the message
// is the busy text alone.
TEST(Lease, HolderInAnotherProcessMakesTakersFailAndIsNamed) {
  testing::TemporaryDirectory directory;
  testing::make_installation(directory.path());
  const InstallationContext context = open_installation(directory.path(), false);
  const fs::path lease = directory.path() / "state" / "update.lock";
  std::string failure;
  {
    const testing::HoldingChild holder("hold-lease", lease);
    ASSERT_NE(holder.id(), 0U) << "the helper never took the lease";
    failure = failure_of([&] { acquire_lease(context, "state/update.lock"); });
    if (testing::windows_paths() && failure == kBusy) {
      std::cout << "the Restart Manager named no holder (Wine's lists none)\n";
    } else {
      EXPECT_EQ(failure, kBusy + "\n" + holder.holder_line());
    }
  }
  // Waits through at most 1500 sleeps of 20 ms, 30 seconds in all. The prefix test also matches a
  // message that names the holder, while any other failure ends the loop and reaches the
  // expectation below.
  for (int i = 0; i < 1500 && failure.starts_with(kBusy); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failure = failure_of([&] { acquire_lease(context, "state/update.lock"); });
  }
  EXPECT_EQ(failure, "") << "the lease stayed held after its holder ended";
  EXPECT_TRUE(fs::exists(lease));
}

}  // namespace
}  // namespace native_update
