/*
 * Tests recovery of installations whose bridge did not finish. Most cases run a bridge to its end,
 * set its record back to "prepared" and call recover_installation with a newly opened context,
 * then compare the whole state with an image taken earlier. The others cover an install without a
 * bridge record, a bridge that fails while moving launchers, and an install transaction that is
 * gone. The order matters throughout: the image to return to must be taken before the component is
 * installed, and the record reopened only after the bridge has completed.
 */
#include "bridge/bridge_rollback.h"

#include <gtest/gtest.h>

#include <functional>

#include "bridge/bridge_fixture.h"
#include "bridge/bridge_transaction.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "launchers/replacement.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::PendingBridge;
using testing::state_image;

// The context ends with this function, so the recovery that follows has to work from what is on
// disk.
void complete(const fs::path& root) {
  InstallationContext context = open_installation(root, false);
  complete_bridge(context);
}

// The record as a bridge that failed just before its last write leaves it.
void reopen_record(const fs::path& root) {
  // Only the phase changes. The rewritten documents and moved launchers stay in place, which
  // leaves the rollback all of them to undo.
  json record = read_json_file(root / "state/bridge-transaction.json");
  record["phase"] = "prepared";
  write_json_file(root / "state/bridge-transaction.json", record);
}

json read_state(const fs::path& root, const std::string& name) { return read_json_file(root / "state" / name); }

// The bridge is not run, so only the ordinary install names bridge1. Recovery still has to mark
// its transaction "rolled_back" and return the active pointer to the legacy release, without
// creating a bridge record.
TEST(BridgeRollback, WithoutABridgeRecordOnlyTheInstallIsRecovered) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  InstallationContext context = open_installation(bridge.root(), false);
  const json snapshot = recover_installation(context);
  EXPECT_EQ(testing::legacy_difference(bridge.legacy_image(), state_image(bridge.root())), "");
  EXPECT_FALSE(fs::exists(bridge.root() / "state/bridge-transaction.json"));
  EXPECT_EQ(snapshot["active"], bridge.legacy_identity());
  EXPECT_EQ(snapshot["layered"], false);
}

TEST(BridgeRollback, AFirstBridgeLeavesTheLegacyInstallationOnceOnly) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root", 17, [](json& b) { b["bootstrap_application"] = true; });
  complete(bridge.root());
  reopen_record(bridge.root());
  InstallationContext context = open_installation(bridge.root(), false);
  const json snapshot = recover_installation(context);
  EXPECT_EQ(testing::legacy_difference(bridge.legacy_image(), state_image(bridge.root())), "");
  EXPECT_EQ(read_state(bridge.root(), "bridge-transaction.json")["phase"], "rolled_back");
  // The context was opened while install.json held the routed address, so this shows that recovery
  // renews the document in memory as well as the file.
  EXPECT_EQ(context.install_document, bridge.original_config());
  EXPECT_EQ(snapshot["layered"], false);
  EXPECT_EQ(snapshot["base_url"], PendingBridge::kBaseUrl);

  // A rolled-back record is finished: nothing is written back again.
  write_json_file(bridge.root() / "state/preferences.json", {{"channel", "stable"}});
  recover_installation(context);
  // The document written above has no language. A second restore would bring back "beta" and
  // "zh-CN" and fail here.
  EXPECT_EQ(read_state(bridge.root(), "preferences.json"), json({{"channel", "stable"}}));
}

// The state to return to is itself a layered one, so restoring must write back the first bridge's
// documents instead of removing them.
TEST(BridgeRollback, ASecondBridgeRestoresTheFirstLayeredState) {
  testing::TemporaryDirectory directory;
  const testing::LayeredInstallation layered(directory.path() / "root", "https://layered.example/");
  const fs::path& root = layered.root();
  // What the first bridge left besides its layered state.
  layered.write_policy(true, 3);
  write_json_file(root / "state/preferences.json", {{"channel", "stable"}});
  write_json_file(root / "state/updater-active.json", {{"release_id", "bridge1"}, {"protocol", 2}});
  write_json_file(root / "state/app-active.json", layered.legacy_identity());
  write_json_file(root / "state/launchers.json", layered.legacy_identity());
  write_json_file(root / "state/native-initial-verified.json", {{"release_id", "legacy1"}, {"verified", true}});
  // Taken after the documents above and before bridge2 goes in, so it is the exact state the
  // rollback must reach.
  const testing::StateImage first = state_image(root);
  const testing::BridgeComponent second =
      testing::bridge_component("bridge2", json::array({testing::bridge_source(layered.legacy_manifest(), "legacy251")}));
  // The previous release is the legacy one and not bridge1, because a bridge leaves the legacy
  // application active.
  testing::install_component_release(root, second, 7, layered.legacy_identity());

  complete(root);
  const json state = read_state(root, "layered.json");
  EXPECT_EQ(state["bridge_id"], "bridge2");
  EXPECT_EQ(state["previous_bridge_id"], "bridge1");
  // The origin comes from the layered state of the first bridge. Deriving it from an already
  // routed address would nest one component path inside another.
  EXPECT_EQ(state["origin"], "https://layered.example/");
  EXPECT_EQ(read_state(root, "install.json")["base_url"], "https://layered.example/compat/legacy251/components/bridge2/");
  // The user's choice and its revision 3 are carried over. A first bridge starts at revision 1
  // with beta off.
  EXPECT_EQ(read_state(root, "update-policy.json"), json({{"allow_beta", true}, {"update_revision", 3}}));

  reopen_record(root);
  InstallationContext context = open_installation(root, false);
  const json snapshot = recover_installation(context);
  // legacy_difference compares with whatever image it is given, here a layered installation.
  EXPECT_EQ(testing::legacy_difference(first, state_image(root)), "");
  EXPECT_EQ(snapshot["layered"], true);
  EXPECT_EQ(snapshot["allow_beta"], true);
}

// A launcher record counts for the rollback only if it names this bridge and is still open. The
// first case breaks the name, the second the phase.
TEST(BridgeRollback, LauncherRecordsNotOfThisUnfinishedBridgeAreLeftAlone) {
  const std::function<void(json&)> cases[] = {
      [](json& launchers) { launchers["component_id"] = "bridge0"; },
      [](json& launchers) { launchers["phase"] = "rolled_back"; },
  };
  for (const auto& edit : cases) {
    testing::TemporaryDirectory directory;
    const PendingBridge bridge(directory.path() / "root");
    complete(bridge.root());
    reopen_record(bridge.root());
    json launchers = read_state(bridge.root(), "bridge-launchers.json");
    edit(launchers);
    write_json_file(bridge.root() / "state/bridge-launchers.json", launchers);
    // Taken after the edit, so the comparison below covers the edited record and the launchers the
    // bridge installed.
    const testing::StateImage before = state_image(bridge.root());

    InstallationContext context = open_installation(bridge.root(), false);
    recover_installation(context);
    const testing::StateImage after = state_image(bridge.root());
    EXPECT_EQ(after.at("state/bridge-launchers.json"), before.at("state/bridge-launchers.json")) << launchers.dump();
    // The launcher keeps the component's bytes although the active pointer goes back: the ignored
    // record stops the launcher step only, not the rest of the rollback.
    EXPECT_EQ(after.at("Corvellium.exe"), before.at("Corvellium.exe")) << launchers.dump();
    EXPECT_EQ(read_state(bridge.root(), "active.json"), bridge.legacy_identity());
  }
}

// The bridge's launcher move fails with an error at the second launcher's
// rename (busy for every retry): the bridge's own failure handling puts back
// the launcher it already moved, and the rollback that follows brings back
// the legacy installation byte for byte.
TEST(BridgeRollback, ALauncherMoveThatFailsIsUndoneByTheBridgeItself) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  const fs::path pristine = directory.path() / "pristine";
  testing::copy_tree(bridge.root(), pristine);
  // A first, undisturbed run lists the durable operations. The list gives the position at which
  // the second run is made to fail.
  const auto operations = testing::durable_operations_of([&] { complete(bridge.root()); });
  std::vector<std::uint64_t> launcher_renames;
  for (std::uint64_t index = 0; index < operations.size(); ++index) {
    const platform::DurableOperation& operation = operations[index];
    if (operation.kind != platform::DurableKind::rename) continue;
    for (const LauncherPair& launcher : kLauncherTable) {
      // Operations are numbered from 1 and the vector from 0, so a rename found at index 11 is
      // operation 12.
      if (operation.path == bridge.root() / path_from_utf8(launcher.target)) launcher_renames.push_back(index + 1);
    }
  }
  ASSERT_GE(launcher_renames.size(), 2u);

  // The second run must start from the same state as the first, or the recorded numbers would
  // point at other operations.
  testing::copy_tree(pristine, bridge.root());
  // Entry 1 is the second launcher rename, by which time one launcher has been moved and there is
  // something to put back.
  platform::inject_fault(launcher_renames[1], platform::kSharingViolation, 6);
  const std::string failure = failure_of([&] { complete(bridge.root()); });
  // Cleared before the recovery below, whose own writes must not meet the fault.
  platform::clear_fault();
  EXPECT_EQ(failure, "Cannot publish update files: Windows error 32\n" + *system_hint(32));
  const testing::StateImage failed = state_image(bridge.root());
  for (const LauncherPair& launcher : kLauncherTable) {
    const std::string target(launcher.target);
    // Checked before recovery runs, so the restored bytes can only come from the bridge's own
    // failure handling.
    EXPECT_EQ(failed.at(target), bridge.legacy_image().at(target)) << target << " after the failed bridge";
  }
  EXPECT_EQ(read_state(bridge.root(), "bridge-launchers.json").at("phase"), "rolled_back");

  InstallationContext context = open_installation(bridge.root(), false);
  recover_installation(context);
  EXPECT_EQ(testing::legacy_difference(bridge.legacy_image(), state_image(bridge.root())), "");
}

// A real component install replaces the launchers itself and journals them
// in state/transaction.json; the bridge then finds them current. Its rollback
// must undo that install's replacement too.
TEST(BridgeRollback, UndoesTheLaunchersTheComponentInstallReplaced) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  const fs::path root = bridge.root();
  // The file list comes from the signed policy in the installed component, so the manifest
  // describes the files that are really there.
  const json policy = read_json_file(root / "versions" / PendingBridge::kBridgeId / "bridge-policy.json");
  const json manifest = {{"release_id", PendingBridge::kBridgeId},
                         {"sequence", bridge.install_transaction().at("previous").at("sequence").get<int>() + 1},
                         {"files", policy.at("signed").at("bridge").at("files")}};
  json transaction = bridge.install_transaction();
  ASSERT_TRUE(replace_launchers(root, root / "versions" / PendingBridge::kBridgeId, manifest, transaction,
                                root / "state" / "transaction.json"));
  // Read from disk and not from the local object, because the recovery sees only what was saved.
  ASSERT_FALSE(read_state(root, "transaction.json").at("launcher_files").empty());
  ASSERT_NE(state_image(root).at("Corvellium.exe"), bridge.legacy_image().at("Corvellium.exe"));

  // No launcher record of the bridge results, which leaves the journal in transaction.json as the
  // rollback's only source for the old launchers.
  complete(root);
  EXPECT_FALSE(fs::exists(root / "state" / "bridge-launchers.json")) << "the bridge found its launchers in place";
  reopen_record(root);
  InstallationContext context = open_installation(root, false);
  recover_installation(context);
  EXPECT_EQ(testing::legacy_difference(bridge.legacy_image(), state_image(root)), "");
}

TEST(BridgeRollback, AMissingInstallTransactionFailsBeforeAnythingIsWritten) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  complete(bridge.root());
  reopen_record(bridge.root());
  fs::remove(bridge.root() / "state/transaction.json");
  // Taken after the removal, so equality at the end also means that the record is still "prepared"
  // and the bridge's documents are still in place.
  const testing::StateImage before = state_image(bridge.root());
  InstallationContext context = open_installation(bridge.root(), false);
  EXPECT_EQ(failure_of([&] { recover_installation(context); }), "Cannot read file transaction.json: Windows error 2");
  EXPECT_EQ(testing::image_difference(before, state_image(bridge.root())), "");
}

}  // namespace
}  // namespace native_update
