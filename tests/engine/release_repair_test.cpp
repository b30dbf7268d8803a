// The repair of what is installed: the active release's directory and the
// launchers against their signed records, restored from verified copies, and
// the repair ended at each of its durable operations.
#include "engine/release_repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "engine/installed_release.h"
#include "engine/recovery.h"
#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "launchers/launcher_table.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/fake_app.h"
#include "support/file_images.h"
#include "support/platform_forms.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::StateImage;
using testing::write_file;

// What the repair may change and must put right: the release's directory,
// the launchers and the records that name them. Its journals, the staging
// area, the cache and what it keeps aside are left out.
bool left_out(const std::string& path) {
  // A launcher recovery moves a replacement aside under this name, and a
  // state file's write ended by a crash leaves its temporary file.
  if (path.find(".discard-") != std::string::npos || path.ends_with(".tmp")) return true;
  if (path.starts_with("versions/") && !path.starts_with("versions/r1/")) return true;
  if (path == "state/active.json" || path == "state/launchers.json" || path == "state/native-releases/r1.json") {
    return false;
  }
  return path.starts_with("state/") || path.starts_with("staging/") || path.starts_with("cache/");
}

bool is_launcher(const std::string& path) {
  for (const LauncherPair& pair : kLauncherTable) {
    if (path == pair.target) return true;
  }
  return false;
}

// The directory part and the launcher part of an image.
StateImage part_of(const StateImage& image, bool launchers) {
  StateImage part;
  for (const auto& [path, digest] : image) {
    if (is_launcher(path) == launchers) part.emplace(path, digest);
  }
  return part;
}

// The progress records a repair writes are throttled by the clock; a clock
// that stands still makes their number, and so the durable operations a
// sweep counts, the same in every run however busy the machine is.
InstallationContext opened_with_still_clock(const fs::path& root) {
  InstallationContext context = open_installation(root, true);
  context.clock = [] { return std::uint64_t{0}; };
  return context;
}

// A classic installation on r1 with its native-release record, its launchers
// in place and its objects on the update server, nothing in the cache.
class ReleaseRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = testing::fake_release_files("r1");
    fs::remove_all(version());
    installation_.activate("r1", 1, files_);
    testing::write_runnable_files(version(), files_);
    testing::write_runnable_launchers(root(), files_);
    write_json_file(root() / "state" / "launchers.json", {{"release_id", "r1"}, {"sequence", 1}});
    record_ = testing::manifest_of("r1", 1, files_);
    write_json_file(root() / "state" / "native-releases" / "r1.json", record_);
    installation_.serve(record_, files_);
    healthy_ = image();
  }

  const fs::path& root() const { return installation_.root(); }
  fs::path version() const { return root() / "versions" / "r1"; }
  fs::path damaged(int n) const { return root() / "versions" / ".damaged" / ("r1-" + std::to_string(n)); }
  StateImage image() const { return testing::digest_image(root(), left_out); }
  std::string digest_of(const std::string& path) const {
    for (const testing::ReleaseFile& file : files_) {
      if (file.path == path) return sha256_hex(file.bytes);
    }
    return "";
  }
  json repair() {
    InstallationContext context = opened_with_still_clock(root());
    return repair_installed_release(context);
  }

  testing::ClassicInstallation installation_;
  testing::ReleaseFiles files_;
  json record_;
  StateImage healthy_;
};

TEST_F(ReleaseRepairTest, RestoresWhatDiffersFromTheSignedRelease) {
  const fs::path pristine = root().parent_path() / "pristine";
  testing::copy_tree(root(), pristine);
  std::vector<std::string> every_file;
  for (const testing::ReleaseFile& file : files_) every_file.push_back("versions/r1/" + file.path);
  const struct {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> restored;
    std::vector<std::string> set_aside;
    bool kept;  // the damaged directory kept as versions/.damaged/r1-1
  } cases[] = {
      {"nothing damaged", [] {}, {}, {}, false},
      {"file deleted", [&] { fs::remove(version() / "data" / "notes.txt"); }, {"versions/r1/data/notes.txt"}, {}, true},
      {"file changed with the same size and time",
       [&] { testing::rewrite_keeping_size_and_time(version() / "data" / "notes.txt", "release rX"); },
       {"versions/r1/data/notes.txt"}, {}, true},
      {"unlisted file added", [&] { write_file(version() / "logs" / "debug.log", "x"); }, {},
       {"versions/r1/logs/debug.log"}, true},
      {"root launcher replaced", [&] { write_file(root() / "CorvelliumCli.exe", "not a launcher"); },
       {"CorvelliumCli.exe"}, {}, false},
      {"root launcher missing", [&] { fs::remove(root() / "updater" / "CorvelliumUpdater.exe"); },
       {"updater/CorvelliumUpdater.exe"}, {}, false},
      {"version directory missing", [&] { fs::remove_all(version()); }, every_file, {}, false},
  };
  for (const auto& c : cases) {
    testing::copy_tree(pristine, root());
    c.damage();
    const std::size_t requests = installation_.requests_for("/objects/");
    const json result = repair();
    EXPECT_EQ(result["state"], c.restored.empty() && c.set_aside.empty() ? "verified" : "repaired") << c.name;
    EXPECT_EQ(result["release_id"], "r1") << c.name;
    EXPECT_EQ(result["restored"], json(c.restored)) << c.name;
    EXPECT_EQ(result["set_aside"], json(c.set_aside)) << c.name;
    EXPECT_EQ(testing::image_difference(healthy_, image()), "") << c.name;
    EXPECT_EQ(fs::exists(damaged(1)), c.kept) << c.name;
    if (c.name == std::string("nothing damaged")) {
      EXPECT_EQ(installation_.requests_for("/objects/"), requests) << "nothing fetched";
    }
    // Nothing is discarded: what was there stays where the repair moved it.
    if (!c.set_aside.empty()) {
      EXPECT_EQ(testing::read_file(damaged(1) / "logs" / "debug.log"), "x");
    }
  }
}

TEST_F(ReleaseRepairTest, AFileTheServerNoLongerHasIsNamedAndNothingChanges) {
  fs::remove(version() / "data" / "notes.txt");
  testing::Misbehaviour gone;
  gone.statuses = {404, 404, 404};
  installation_.server().misbehave("repo/objects/" + digest_of("data/notes.txt"), gone);
  // Only the leases and the records of the attempt may differ.
  const auto attempt_records = [](const std::string& path) {
    return path.ends_with(".lock") || path == "state/update-status.json" || path == "state/version-repair.json";
  };
  const StateImage before = testing::digest_image(root(), attempt_records);
  EXPECT_EQ(failure_of([&] { repair(); }),
            "Cannot restore damaged file data/notes.txt of release r1: Update server returned HTTP 404\nURL: " +
                installation_.server().base_url() + "repo/objects/" + digest_of("data/notes.txt"));
  EXPECT_EQ(testing::image_difference(before, testing::digest_image(root(), attempt_records)), "");
  EXPECT_EQ(read_json_file(root() / "state" / "version-repair.json")["phase"], "rolled_back");
  EXPECT_FALSE(fs::exists(root() / "versions" / ".damaged"));
}

// Damage that every part of the repair must put right: a missing file, an
// unlisted one and a replaced launcher.
void damage_everything(const fs::path& root) {
  fs::remove(root / "versions" / "r1" / "data" / "notes.txt");
  write_file(root / "versions" / "r1" / "debug.log", "kept");
  write_file(root / "CorvelliumCli.exe", "not a launcher");
}

const testing::ChildActionRegistration kRepair("repair-installed", [](const std::vector<std::string>& arguments) {
  InstallationContext context = opened_with_still_clock(path_from_utf8(arguments.at(0)));
  repair_installed_release(context);
  return 0;
});

// The directory and the launchers are each as they were or wholly restored,
// and the unlisted file is in the directory or kept aside; "" when so.
std::string old_or_new(const StateImage& damaged_image, const StateImage& healthy, const StateImage& now,
                       const fs::path& root) {
  for (const bool launchers : {false, true}) {
    const StateImage part = part_of(now, launchers);
    if (part != part_of(damaged_image, launchers) && part != part_of(healthy, launchers)) {
      return std::string(launchers ? "launchers" : "directory") + " mixed: " +
             testing::image_difference(part_of(healthy, launchers), part);
    }
  }
  if (!fs::exists(root / "versions" / "r1" / "debug.log") &&
      !fs::exists(root / "versions" / ".damaged" / "r1-1" / "debug.log")) {
    return "the unlisted file is lost";
  }
  return "";
}

// The repair ended at every durable operation, the recovery in a new process
// as the next run makes it: the directory and the launchers each old or
// new, never a mix; and the next repair completes.
TEST_F(ReleaseRepairTest, ACrashAtAnyDurableOperationLeavesEachPartOldOrNew) {
  damage_everything(root());
  const StateImage damaged_image = image();
  const fs::path pristine = root().parent_path() / "pristine";
  testing::copy_tree(root(), pristine);
  const auto operations = testing::durable_operations_of([&] { repair(); });
  ASSERT_EQ(testing::image_difference(healthy_, image()), "");
  EXPECT_EQ(testing::unprotected_publications(operations, root()), std::vector<std::string>{});

  const std::uint64_t stride = testing::windows_paths() ? 9 : 1;
  const std::string root_text = path_to_utf8(root());
  std::map<std::string, int> phases;
  const std::vector<std::uint64_t> points = testing::swept_points(operations.size(), stride);
  for (const std::uint64_t point : points) {
    const std::string name = "crash at " + std::to_string(point);
    testing::copy_tree(pristine, root());
    ASSERT_EQ(testing::run_child_action("repair-installed", point, {root_text}), platform::kInjectedCrashExitCode)
        << name;
    const fs::path journal = root() / "state" / "version-repair.json";
    ++phases[fs::exists(journal) ? read_json_file(journal).value("phase", "") : "none"];
    ASSERT_EQ(testing::run_child_action("recover", 0, {root_text}), 0) << name;
    ASSERT_EQ(old_or_new(damaged_image, healthy_, image(), root()), "") << name;
    ASSERT_EQ(failure_of([&] { repair(); }), "") << name;
    ASSERT_EQ(testing::image_difference(healthy_, image()), "") << name << ", repaired again";
  }
  std::cout << "repair crash points swept: " << points.size() << " of " << operations.size()
            << " durable operations (stride " << stride << "); version repair journal at the crash:";
  for (const auto& [phase, count] : phases) std::cout << " " << phase << " " << count;
  std::cout << "\n";
}

// Each durable operation failed (once with a sharing violation, or the disk
// full from then on): the failure is reported, each part is old or new once
// recovered, and a repair afterwards completes.
TEST_F(ReleaseRepairTest, AFailedDurableOperationLeavesEachPartOldOrNew) {
  damage_everything(root());
  const StateImage damaged_image = image();
  const fs::path pristine = root().parent_path() / "pristine";
  testing::copy_tree(root(), pristine);
  const std::uint64_t total = testing::durable_operations_of([&] { repair(); }).size();
  const std::uint64_t stride = testing::windows_paths() ? 9 : 1;
  for (const testing::SweptFault& fault : testing::kSweptFaults) {
    std::map<std::string, int> outcomes;
    for (const std::uint64_t point : testing::swept_points(total, stride)) {
      const std::string name = std::string(fault.name) + " at " + std::to_string(point);
      testing::copy_tree(pristine, root());
      InstallationContext context = opened_with_still_clock(root());
      platform::inject_fault(point, fault.error, fault.count);
      const std::string failure = failure_of([&] { repair_installed_release(context); });
      platform::clear_fault();
      ++outcomes[failure.empty() ? "completed" : failure.substr(0, failure.find(": Windows error"))];
      if (!failure.empty()) {
        const InstallationLease update = acquire_lease(context, "state/update.lock");
        const InstallationLease launch = acquire_lease(context, "state/launch.lock");
        recover_interrupted_install(context);
      }
      EXPECT_EQ(old_or_new(damaged_image, healthy_, image(), root()), "") << name;
      EXPECT_EQ(failure_of([&] { repair_installed_release(context); }), "") << "repair after " << name;
      EXPECT_EQ(testing::image_difference(healthy_, image()), "") << "repair after " << name;
    }
    std::cout << fault.name << " (error " << fault.error << "), " << testing::swept_points(total, stride).size()
              << " of " << total << " durable operations (stride " << stride << "):\n";
    for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  }
}

}  // namespace
}  // namespace native_update
