// The bridge and its rollback ended at every durable operation (and at the
// bridge's test stops), then resumed or rolled back in a new process.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "bridge/bridge_fixture.h"
#include "bridge/bridge_rollback.h"
#include "bridge/bridge_transaction.h"
#include "foundation/text.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::copy_tree;
using testing::durable_operations_of;
using testing::PendingBridge;
using testing::state_image;

class BridgeCrash : public ::testing::Test {
 protected:
  void SetUp() override { copy_tree(root_, pristine_); }

  void run_in_process(const std::function<void(InstallationContext&)>& action) {
    InstallationContext context = open_installation(root_, false);
    action(context);
  }
  int run_child(const char* action, std::uint64_t crash_at, const std::string& stop = "-") {
    std::vector<std::string> arguments = {path_to_utf8(root_)};
    if (std::string(action) == testing::kCompleteBridgeAction) arguments.push_back(stop);
    return testing::run_child_action(action, crash_at, arguments);
  }

  testing::TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
  fs::path pristine_ = directory_.path() / "pristine";
  fs::path crashed_ = directory_.path() / "crashed";
  // With a bootstrap request, so every document of a completed bridge is written.
  PendingBridge bridge_{root_, 17, [](json& b) { b["bootstrap_application"] = true; }};
  // Under Wine every process start costs about a second: there only every
  // seventh point is swept (and the bridge's last one).
  std::uint64_t stride_ = testing::windows_paths() ? 7 : 1;
};

// Each point leaves the installation in a state from which a new process
// either finishes the bridge or undoes it; both are tried from the same state.
TEST_F(BridgeCrash, ACrashAnywhereInTheBridgeIsResumedOrRolledBack) {
  const auto operations = durable_operations_of([&] { run_in_process(complete_bridge); });
  ASSERT_EQ(testing::completed_difference(bridge_, state_image(root_)), "");

  struct Point {
    std::uint64_t crash_at;
    std::string stop;
  };
  std::vector<Point> points;
  for (std::uint64_t at = 1; at <= operations.size(); at += stride_) points.push_back({at, "-"});
  // The record's final write: the one point where a rollback finds the bridge finished.
  if (points.back().crash_at != operations.size()) points.push_back({operations.size(), "-"});
  for (const char* stop : {"prepared", "routed", "restored"}) points.push_back({0, stop});

  int resumed_completed = 0, rolled_back_legacy = 0, rolled_back_completed = 0;
  for (const Point& point : points) {
    const std::string name = point.crash_at > 0 ? "crash at " + std::to_string(point.crash_at) : "stop " + point.stop;
    copy_tree(pristine_, root_);
    const int ended = run_child(testing::kCompleteBridgeAction, point.crash_at, point.stop);
    ASSERT_EQ(ended, point.crash_at > 0 ? platform::kInjectedCrashExitCode : testing::kBridgeTestStopExitCode) << name;
    copy_tree(root_, crashed_);

    ASSERT_EQ(run_child(testing::kCompleteBridgeAction, 0), 0) << "resume after " << name;
    ASSERT_EQ(testing::completed_difference(bridge_, state_image(root_)), "") << "resume after " << name;
    ++resumed_completed;

    copy_tree(crashed_, root_);
    ASSERT_EQ(run_child(testing::kRecoverInstallationAction, 0), 0) << "rollback after " << name;
    const testing::StateImage after = state_image(root_);
    if (testing::legacy_difference(bridge_.legacy_image(), after).empty()) {
      ++rolled_back_legacy;
    } else {
      // Only a bridge whose record was already confirmed stays.
      ASSERT_EQ(testing::completed_difference(bridge_, after), "")
          << "rollback after " << name << ": " << testing::legacy_difference(bridge_.legacy_image(), after);
      ++rolled_back_completed;
    }
  }
  std::cout << "bridge crash points swept: " << points.size() - 3 << " of " << operations.size()
            << " durable operations (stride " << stride_ << ") and 3 test stops\n"
            << "  resumed: " << resumed_completed << " completed\n"
            << "  rolled back: " << rolled_back_legacy << " legacy, " << rolled_back_completed << " completed\n";
  EXPECT_GT(operations.size(), 50u);
  EXPECT_EQ(rolled_back_completed, 1);
}

// The rollback of the fullest unfinished bridge (everything written but the
// record's final phase) is itself ended at each of its durable operations;
// running it again brings back the legacy installation.
TEST_F(BridgeCrash, ACrashAnywhereInTheRollbackIsRepairedByTheNextRollback) {
  const auto bridge_operations = durable_operations_of([&] { run_in_process(complete_bridge); });
  std::uint64_t last_record_rename = 0;
  for (std::uint64_t index = 0; index < bridge_operations.size(); ++index) {
    const platform::DurableOperation& operation = bridge_operations[index];
    if (operation.kind == platform::DurableKind::rename && operation.path.filename() == "bridge-transaction.json") {
      last_record_rename = index + 1;
    }
  }
  copy_tree(pristine_, root_);
  ASSERT_EQ(run_child(testing::kCompleteBridgeAction, last_record_rename), platform::kInjectedCrashExitCode);
  ASSERT_TRUE(fs::exists(root_ / "state/bootstrap.json"));
  copy_tree(root_, crashed_);

  const auto operations = durable_operations_of([&] { run_in_process(recover_installation); });
  ASSERT_EQ(testing::legacy_difference(bridge_.legacy_image(), state_image(root_)), "");

  std::uint64_t swept = 0;
  for (std::uint64_t at = 1; at <= operations.size(); at += stride_) {
    copy_tree(crashed_, root_);
    ASSERT_EQ(run_child(testing::kRecoverInstallationAction, at), platform::kInjectedCrashExitCode) << at;
    ASSERT_EQ(run_child(testing::kRecoverInstallationAction, 0), 0) << "rollback after a crash at " << at;
    ASSERT_EQ(testing::legacy_difference(bridge_.legacy_image(), state_image(root_)), "") << "crash at " << at;
    ++swept;
  }
  std::cout << "rollback crash points swept: " << swept << " of " << operations.size() << " durable operations (stride "
            << stride_ << ")\n";
  EXPECT_GT(operations.size(), 30u);
}

}  // namespace
}  // namespace native_update
