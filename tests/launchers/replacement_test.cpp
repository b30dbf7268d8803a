/*
 * Tests replacing the launchers and undoing it, on real directory trees. A replacement stages
 * copies, journals them in the host document, switches the launchers and writes the launcher
 * record; recovery works back from that journal. The tests stop either side at a chosen durable
 * operation, or change files and journal entries in between, and then compare what is on disk.
 * Faults and actions are armed through process-wide platform calls, so each one has to be cleared
 * before the next installation is set up.
 */
#include "launchers/replacement.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "launchers/launcher_fixture.h"
#include "launchers/launcher_table.h"
#include "launchers/recovery.h"
#include "platform/fault_injection.h"
#include "support/failure.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::LauncherInstallation;
using testing::read_file;
using testing::write_file;

// ERROR_IO_DEVICE: not one of the numbers anything retries.
constexpr std::uint32_t kInjectedError = 1117;

// Clears an armed fault however the test ends.
struct FaultGuard {
  // A failed ASSERT returns from the test at once and would skip a clear written further down,
  // leaving the fault armed for the next test.
  ~FaultGuard() { platform::clear_fault(); }
};

// Takes the map by value, so the caller's snapshot keeps its staging entries. Staged copies may
// stay behind after a refusal or a stop, and the tests that use this do not count them as a
// change.
std::map<std::string, std::string> without_staging(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& file) { return file.first.starts_with(kLauncherTransactions); });
  return tree;
}

// The manifest's entry for the launcher installed at `target`.
json release_entry(const json& manifest, const std::string& target) {
  // The manifest lists release paths, not install paths, so the table is needed to get from one to
  // the other.
  for (const LauncherPair& pair : kLauncherTable) {
    if (pair.target != target) continue;
    for (const json& file : manifest["files"]) {
      if (file["path"] == pair.release_path) return file;
    }
  }
  // Null equals no journaled replacement entry, so a missing file shows up as a failed comparison
  // in the caller.
  return nullptr;
}

// Every launcher is byte for byte what was installed before, and the launcher
// record is what it was (or absent as it was).
void expect_original_launchers(const LauncherInstallation& installation, const std::string& row) {
  for (const LauncherPair& pair : kLauncherTable) {
    const std::string target(pair.target);
    const fs::path path = installation.root() / target;
    if (const auto original = installation.original(target)) {
      // The file test comes first, so a missing launcher fails here under its row name and
      // read_file is not reached.
      EXPECT_TRUE(fs::is_regular_file(path) && read_file(path) == *original) << row << ": " << target;
    } else {
      // Applies to the updater, which was not installed before: undoing its replacement means
      // removing it, not restoring it.
      EXPECT_FALSE(fs::exists(path)) << row << ": " << target;
    }
  }
  const fs::path record = installation.root() / "state" / "launchers.json";
  if (const auto original = installation.original_record()) {
    // Compared as parsed JSON, so key order and spacing in the file do not matter.
    EXPECT_TRUE(fs::exists(record) && read_json_file(record) == *original) << row << ": launchers.json";
  } else {
    EXPECT_FALSE(fs::exists(record)) << row << ": launchers.json";
  }
}

TEST(LauncherReplacement, JournalsEveryChangedLauncherThenSwitches) {
  LauncherInstallation installation;
  ASSERT_TRUE(installation.replace());

  const json journal = installation.journal();
  EXPECT_EQ(journal["id"], "t1");
  EXPECT_EQ(journal["phase"], "updating_launchers");
  // The whole old record goes into the journal, because the switch overwrites launchers.json and
  // recovery has no other source for it.
  EXPECT_EQ(journal["previous_launchers"], *installation.original_record());
  const json& records = journal.at("launcher_files");
  ASSERT_EQ(records.size(), 3u) << "CorvelliumCli.exe is already current and gets no record";
  // state/launcher-transactions/<32 hexadecimal digits>/
  const std::string prefix = records[0]["staged"].get<std::string>().substr(0, kLauncherTransactions.size() + 33);
  // The staging path has 28 characters with its final slash, and 32 digits plus a slash add 33, so
  // the prefix is 61 characters long. All records must share it, which means one directory for
  // each replacement.
  EXPECT_TRUE(prefix.starts_with("state/launcher-transactions/") && prefix.ends_with("/")) << prefix;
  // The expected record order. The recovery tests further down address records by these indexes,
  // with CorvelliumUpdate.exe at index 2.
  const char* targets[] = {"Corvellium.exe", "updater/CorvelliumUpdater.exe", "CorvelliumUpdate.exe"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string target = targets[i];
    const json& record = records[i];
    EXPECT_EQ(record["target"], target);
    EXPECT_EQ(record["staged"], prefix + "new/" + target);
    EXPECT_EQ(record["backup"], prefix + "old/" + target);
    const auto original = installation.original(target);
    EXPECT_EQ(record["had_original"], original.has_value()) << target;
    // For Corvellium.exe the old contents are "r1 Corvellium.exe", so size is 17. For the updater
    // the whole entry is null and had_original is false.
    const json original_entry =
        original ? json{{"size", original->size()}, {"sha256", sha256_hex(*original)}} : json(nullptr);
    EXPECT_EQ(record["original"], original_entry) << target;
    EXPECT_EQ(record["replacement"], release_entry(installation.manifest(), target)) << target;
    EXPECT_EQ(read_file(installation.root() / target), LauncherInstallation::replacement(target)) << target;
    // Only a launcher that existed can have a copy under old/.
    if (original) {
      EXPECT_EQ(read_file(installation.root() / (prefix + "old/" + target)), *original) << target;
    }
  }
  // The new record holds these two fields alone: the manifest's version is not copied, and version
  // and data_epoch of the old record are not carried over.
  EXPECT_EQ(read_json_file(installation.root() / "state" / "launchers.json"),
            json({{"release_id", "r2"}, {"sequence", 2}}));
}

TEST(LauncherReplacement, RefusesAnIncompleteSetOrAnUnverifiedLauncherBeforeJournaling) {
  using Edit = std::function<void(LauncherInstallation&, json&)>;
  // The returned edit runs after drop has ended, so it captures path by value; the pointer stays
  // valid because callers pass string literals.
  const auto drop = [](const char* path) -> Edit {
    return [=](LauncherInstallation&, json& manifest) {
      std::erase_if(manifest["files"].get_ref<json::array_t&>(), [&](const json& file) { return file["path"] == path; });
    };
  };
  const struct {
    const char* name;
    Edit edit;
    std::string error;  // "" when replace_launchers returns false
  } cases[] = {
      {"no launcher at all",
       [](LauncherInstallation&, json& manifest) {
         // Removes the four launchers and keeps the two entry points, so the manifest is still a
         // non-empty release.
         std::erase_if(manifest["files"].get_ref<json::array_t&>(),
                       [](const json& file) { return file["path"].get<std::string>().starts_with("native-update/"); });
       },
       ""},
      {"three of four", drop("native-update/CorvelliumUpdater.exe"), "Release contains an incomplete native launcher set"},
      {"one listed twice in place of another",
       [](LauncherInstallation&, json& manifest) {
         // The manifest still has four launcher entries after this, so a check that merely counted
         // them would accept it.
         for (json& file : manifest["files"]) {
           if (file["path"] == "native-update/CorvelliumUpdater.exe") file["path"] = "native-update/Corvellium.exe";
         }
       },
       "Release contains an incomplete native launcher set"},
      {"one listed twice beside all four",
       [](LauncherInstallation&, json& manifest) { manifest["files"].push_back(manifest["files"][2]); },
       "Release contains an incomplete native launcher set"},
      {"a launcher in the version directory differs",
       [](LauncherInstallation& installation, json&) {
         // The manifest keeps the digest of the old contents, so size and digest no longer agree
         // with the file.
         write_file(installation.version_dir() / "native-update" / "NativeUpdateCenter.exe", "tampered");
       },
       "Launcher does not match the verified release manifest"},
  };
  for (const auto& c : cases) {
    LauncherInstallation installation;
    json manifest = installation.manifest();
    c.edit(installation, manifest);
    // Taken after the edit, so a file the edit itself changed is not reported as a change made by
    // the replacement.
    const auto before = installation.tree();
    json host = installation.journal();
    const json host_before = host;
    // Starts as true, so that false can only have come from replace_launchers.
    bool replaced = true;
    EXPECT_EQ(failure_of([&] {
                replaced = replace_launchers(installation.root(), installation.version_dir(), manifest, host,
                                             installation.host_path());
              }),
              c.error)
        << c.name;
    // A release without launchers must not write at all, not even staging files. The rows that
    // fail are held to the weaker check below, which leaves staging out.
    if (c.error.empty()) {
      EXPECT_FALSE(replaced) << c.name;
      EXPECT_EQ(installation.tree(), before) << c.name << ": wrote something";
    }
    // The journal is built in the caller's document, so a refusal must leave that document as it
    // was, not just the file.
    EXPECT_EQ(host, host_before) << c.name;
    EXPECT_EQ(without_staging(installation.tree()), without_staging(before)) << c.name;
  }
}

// Another party changes a file at an exact point of the replacement: the
// release's launcher while its copy is staged, or an installed launcher after
// it was staged and journaled but before it is switched.
TEST(LauncherReplacement, RefusesALauncherChangedWhileItIsReplaced) {
  FaultGuard guard;
  std::vector<platform::DurableOperation> operations;
  {
    // A trial run records the order of the durable operations, so the test needs no fixed step
    // numbers that would go stale when a step is added.
    LauncherInstallation probe;
    platform::record_durable_operations(true);
    ASSERT_TRUE(probe.replace());
    operations = platform::recorded_durable_operations();
    platform::record_durable_operations(false);
  }
  // The first staged copy, and the flush that ends the journal's write.
  std::uint64_t first_copy = 0;
  std::uint64_t journaled = 0;
  for (std::uint64_t index = 0; index < operations.size(); ++index) {
    const platform::DurableOperation& operation = operations[index];
    // Operations are numbered from 1 when something is injected, hence index + 1. The zero check
    // keeps the first copy and ignores later ones.
    if (first_copy == 0 && operation.kind == platform::DurableKind::copy) first_copy = index + 1;
    if (operation.kind == platform::DurableKind::rename && operation.path.filename() == "transaction.json") {
      // Points at the operation after the rename. If the rename had index 9 it would be operation
      // 10 and the flush operation 11, so journaled is 11. A later rename of the journal would
      // overwrite the value.
      journaled = index + 2;
    }
  }
  ASSERT_NE(first_copy, 0u);
  ASSERT_NE(journaled, 0u);
  // Confirms that a flush really follows the rename; otherwise the second case would strike at
  // another moment than its name says.
  ASSERT_EQ(operations[journaled - 1].kind, platform::DurableKind::flush_directory);
  const std::string first_target = operations[first_copy - 1].path.filename().string();
  // Both cases change Corvellium.exe, so it has to be the launcher that is staged first.
  ASSERT_EQ(first_target, "Corvellium.exe");

  const struct {
    const char* name;
    std::uint64_t at;
    std::function<void(const LauncherInstallation&)> change;
    std::string error;
  } cases[] = {
      {"the release's launcher changes while it is copied", first_copy,
       [](const LauncherInstallation& installation) {
         write_file(installation.version_dir() / "native-update" / "Corvellium.exe", "changed in the version directory");
       },
       "Staged launcher failed verification"},
      {"the installed launcher changes after it was staged", journaled,
       [](const LauncherInstallation& installation) { write_file(installation.root() / "Corvellium.exe", "changed"); },
       "Launcher changed during update"},
  };
  for (const auto& c : cases) {
    LauncherInstallation installation;
    const auto before = installation.tree();
    // Armed right before replace, so its count starts where the recording of the trial run
    // started.
    platform::inject_action(c.at, [&] { c.change(installation); });
    EXPECT_EQ(failure_of([&] { installation.replace(); }), c.error) << c.name;
    // The action holds a reference to this row's installation and must be gone before that is
    // destroyed.
    platform::clear_fault();
    // Nothing moved: every installed launcher is where it was, as it was
    // (but for the one the other party changed).
    auto after = without_staging(installation.tree());
    auto expected = without_staging(before);
    // Leaves out, on both sides, the three paths that may differ: the installed launcher and the
    // release's launcher that the cases change, and the journal, which the second case has already
    // written.
    after.erase("Corvellium.exe");
    expected.erase("Corvellium.exe");
    after.erase("state/transaction.json");
    expected.erase("state/transaction.json");
    after.erase("versions/r2/native-update/Corvellium.exe");
    expected.erase("versions/r2/native-update/Corvellium.exe");
    EXPECT_EQ(after, expected) << c.name;
  }
}

TEST(LauncherReplacement, CurrentLaunchersAreJournaledAsNothingAndNotMoved) {
  LauncherInstallation installation;
  for (const LauncherPair& pair : kLauncherTable) {
    // Overwrites the fixture's older launchers and also creates the updater, so that all four
    // match r2.
    write_file(installation.root() / std::string(pair.target), LauncherInstallation::replacement(std::string(pair.target)));
  }
  auto before = installation.tree();
  ASSERT_TRUE(installation.replace());
  // An empty list is not the same as no list: it marks the journal as started, and recovery then
  // still puts the launcher record back.
  EXPECT_EQ(installation.journal()["launcher_files"], json::array());
  EXPECT_FALSE(fs::exists(installation.root() / "state" / "launcher-transactions"));
  EXPECT_EQ(read_json_file(installation.root() / "state" / "launchers.json"),
            json({{"release_id", "r2"}, {"sequence", 2}}));
  auto after = installation.tree();
  // These two are rewritten even when no launcher moves, so they are left out of the comparison.
  for (const char* rewritten : {"state/launchers.json", "state/transaction.json"}) {
    before.erase(rewritten);
    after.erase(rewritten);
  }
  EXPECT_EQ(after, before);
}

// The crash table made real: the replacement stops at each of its durable file
// operations in turn (staging copies, the journal, every rename, the launcher
// record), as a crash there would leave it; recovery from the journal on disk
// must give back exactly the previous launchers, and a second recovery must
// change nothing.
TEST(LauncherRecovery, UndoesAReplacementInterruptedAtEveryDurableStep) {
  FaultGuard guard;
  std::uint64_t operations = 0;
  {
    LauncherInstallation probe;
    const std::uint64_t before = platform::durable_operation_count();
    ASSERT_TRUE(probe.replace());
    // Counted on an installation with a launcher record but used for both loops, so a replacement
    // has to take the same number of durable steps with and without one.
    operations = platform::durable_operation_count() - before;
  }
  for (const bool with_record : {true, false}) {
    // The last step has no fault: recovery then undoes a completed replacement.
    for (std::uint64_t step = 1; step <= operations + 1; ++step) {
      const std::string row = "durable operation " + std::to_string(step) + (with_record ? "" : ", no launcher record");
      LauncherInstallation installation(with_record);
      platform::inject_fault(step, kInjectedError);
      const std::string failure = failure_of([&] { installation.replace(); });
      platform::clear_fault();
      if (step <= operations) {
        // The number shows that the stop came from the injected fault and not from something else
        // going wrong.
        EXPECT_NE(failure.find("Windows error 1117"), std::string::npos) << row << ": " << failure;
      } else {
        EXPECT_EQ(failure, "") << row;
      }

      // Read from disk, as a new process would. If the stop came before the journal was written it
      // has no launcher_files, and recovery has nothing to undo because no launcher was switched
      // yet.
      const json journal = installation.journal();
      ASSERT_EQ(failure_of([&] { recover_launchers(installation.root(), journal); }), "") << row;
      expect_original_launchers(installation, row);
      const auto recovered = installation.tree();
      // The baseline for the second recovery, taken after the first one has finished its own
      // writes.
      const std::uint64_t before = platform::durable_operation_count();
      recover_launchers(installation.root(), journal);
      EXPECT_EQ(installation.tree(), recovered) << row << ": the second recovery changed files";
      // With no earlier record to write back, a repeated recovery must do no durable operation at
      // all. Where there was one, only equal contents are required.
      if (!with_record) {
        EXPECT_EQ(platform::durable_operation_count(), before) << row << ": the second recovery wrote";
      }
    }
  }
}

// Recovery goes through the records from last to first. In the first row CorvelliumUpdate.exe is
// restored, the updater is removed because it had no original, and the changed Corvellium.exe then
// stops it, giving "r1", "" and "tampered". A bad record at index 2 is met first, so the other two
// launchers stay at r2.
TEST(LauncherRecovery, StopsAtTheFirstRecordItCannotAccountFor) {
  // What recovery must leave at each launcher: "r1" (restored), "r2" (the
  // replacement, untouched), "tampered", or "" (nothing).
  using Expected = std::map<std::string, std::string>;
  using Tamper = std::function<void(LauncherInstallation&, json&)>;
  // Reads the path from the journal, since the directory name differs between replacements.
  const auto old_copy = [](const LauncherInstallation& installation, const json& journal, std::size_t record) {
    return installation.root() / journal["launcher_files"][record]["backup"].get<std::string>();
  };
  const struct {
    const char* name;
    Tamper tamper;
    std::string error;
    Expected expected;  // Corvellium.exe, updater/..., CorvelliumUpdate.exe
  } cases[] = {
      {"first launcher changed after the switch",
       [](LauncherInstallation& installation, json&) { write_file(installation.root() / "Corvellium.exe", "tampered"); },
       "Launcher changed outside update; recovery stopped",
       {{"Corvellium.exe", "tampered"}, {"updater/CorvelliumUpdater.exe", ""}, {"CorvelliumUpdate.exe", "r1"}}},
      {"last launcher changed: nothing is touched",
       [](LauncherInstallation& installation, json&) {
         write_file(installation.root() / "CorvelliumUpdate.exe", "tampered");
       },
       "Launcher changed outside update; recovery stopped",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "tampered"}}},
      {"backup damaged: the replacement stays in place",
       [&](LauncherInstallation& installation, json& journal) { write_file(old_copy(installation, journal, 2), "x"); },
       "Launcher backup failed integrity check",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
      {"backup gone while the replacement is in place",
       [&](LauncherInstallation& installation, json& journal) { fs::remove(old_copy(installation, journal, 0)); },
       "Launcher recovery requires the original backup",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", ""}, {"CorvelliumUpdate.exe", "r1"}}},
      {"target outside the table",
       [](LauncherInstallation&, json& journal) { journal["launcher_files"][2]["target"] = "Other.exe"; },
       "Invalid launcher recovery paths",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
      {"target in another case",
       [](LauncherInstallation&, json& journal) { journal["launcher_files"][2]["target"] = "corvelliumupdate.exe"; },
       "Invalid launcher recovery paths",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
      {"backup is the staging directory itself",
       [](LauncherInstallation&, json& journal) {
         // Names the staging directory but no file below it, so it cannot be a backup.
         journal["launcher_files"][2]["backup"] = "state/launcher-transactions";
       },
       "Invalid launcher recovery paths",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
      {"backup elsewhere",
       [](LauncherInstallation&, json& journal) { journal["launcher_files"][2]["backup"] = "state/old/x.exe"; },
       "Invalid launcher recovery paths",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
      {"backup climbing out of the staging area",
       [](LauncherInstallation&, json& journal) {
         // Begins with the staging path, so a prefix check alone would accept it, yet the two ".."
         // parts lead back to the installed Corvellium.exe.
         journal["launcher_files"][2]["backup"] = "state/launcher-transactions/../../Corvellium.exe";
       },
       "Unsafe Windows path",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
      {"had_original not a boolean",
       [](LauncherInstallation&, json& journal) { journal["launcher_files"][2]["had_original"] = "yes"; },
       "[json.exception.type_error.302] type must be boolean, but is string",
       {{"Corvellium.exe", "r2"}, {"updater/CorvelliumUpdater.exe", "r2"}, {"CorvelliumUpdate.exe", "r2"}}},
  };
  for (const auto& c : cases) {
    LauncherInstallation installation;
    ASSERT_TRUE(installation.replace()) << c.name;
    // A copy in memory: rows that edit the journal change what recovery is given, not the file on
    // disk.
    json journal = installation.journal();
    c.tamper(installation, journal);
    EXPECT_EQ(failure_of([&] { recover_launchers(installation.root(), journal); }), c.error) << c.name;
    for (const auto& [target, state] : c.expected) {
      const fs::path path = installation.root() / target;
      // Any state but "r1" and "r2" is taken as the literal contents. "r1" is used only for
      // launchers that had an original, so the dereference has a value.
      const std::string expected = state == "r1"   ? *installation.original(target)
                                   : state == "r2" ? LauncherInstallation::replacement(target)
                                                   : state;
      // An absent file reads as empty text, which is how "" in the table stands for a removed
      // launcher.
      EXPECT_EQ(fs::exists(path) ? read_file(path) : "", expected) << c.name << ": " << target;
    }
    // The record must stay r2's even in rows where some launchers were already restored, so it may
    // change only after every launcher is back.
    EXPECT_EQ(read_json_file(installation.root() / "state" / "launchers.json"),
              json({{"release_id", "r2"}, {"sequence", 2}}))
        << c.name << ": the launcher record changed although recovery stopped";
  }
}

// The journal of a replacement that moved launchers, recovered as the next
// run does, failing at each of the recovery's durable operations in turn: a
// journal that says "rolled_back" always has the original launchers back,
// and the recovery run again completes.
TEST(LauncherRecovery, AJournalIsMarkedRolledBackOnlyOnceItsLaunchersAreBack) {
  FaultGuard guard;
  std::uint64_t operations = 0;
  {
    LauncherInstallation probe;
    ASSERT_TRUE(probe.replace());
    // Without moved launchers the test would pass without showing anything about their order
    // relative to the mark.
    ASSERT_FALSE(probe.journal()["launcher_files"].empty());
    const std::uint64_t before = platform::durable_operation_count();
    recover_launcher_journal(probe.root(), probe.host_path());
    operations = platform::durable_operation_count() - before;
  }
  // The step past the last one meets no fault and checks an undisturbed recovery.
  for (std::uint64_t step = 1; step <= operations + 1; ++step) {
    const std::string row = "durable operation " + std::to_string(step);
    LauncherInstallation installation;
    ASSERT_TRUE(installation.replace());
    platform::inject_fault(step, kInjectedError);
    const std::string failure = failure_of([&] { recover_launcher_journal(installation.root(), installation.host_path()); });
    platform::clear_fault();
    // The phase on disk decides, not the error text: a fault can strike after the mark was
    // written, and then the call reports an error although the journal already says rolled_back.
    // The launchers must be back in that case too.
    if (installation.journal()["phase"] == "rolled_back") {
      expect_original_launchers(installation, row);
      continue;
    }
    EXPECT_NE(failure.find("Windows error 1117"), std::string::npos) << row << ": " << failure;
    // Runs with no fault armed on whatever the stopped recovery left, so launchers already
    // restored must be accepted as they are.
    recover_launcher_journal(installation.root(), installation.host_path());
    EXPECT_EQ(installation.journal()["phase"], "rolled_back") << row;
    expect_original_launchers(installation, row);
  }
}

TEST(LauncherRecovery, LauncherRecordFollowsPreviousLaunchers) {
  LauncherInstallation installation(/*with_launcher_record=*/false);
  const fs::path record = installation.root() / "state" / "launchers.json";
  // r9 is neither the installed release nor the one to restore, so a record left alone, one
  // restored and one removed can be told apart.
  write_json_file(record, {{"release_id", "r9"}, {"sequence", 9}});
  const auto before = installation.tree();
  // An object without launcher_files, an array and null: none of them must throw or touch a file.
  for (const json& document : {json{{"phase", "x"}}, json::array(), json(nullptr)}) {
    recover_launchers(installation.root(), document);
    EXPECT_EQ(installation.tree(), before) << document.dump() << " has no journal, so nothing changes";
  }
  // The list is present though empty, so recovery acts, and previous_launchers is written back as
  // it stands.
  const json restore = {{"launcher_files", json::array()}, {"previous_launchers", {{"release_id", "r1"}}}};
  recover_launchers(installation.root(), restore);
  EXPECT_EQ(read_json_file(record), json({{"release_id", "r1"}}));
  // A null previous_launchers and a missing one mean the same, that there was no record before, so
  // the present one is removed.
  for (const json& none : {json{{"launcher_files", json::array()}, {"previous_launchers", nullptr}},
                           json{{"launcher_files", json::array()}}}) {
    // Written again on each pass, because the pass before removed it.
    write_json_file(record, {{"release_id", "r9"}, {"sequence", 9}});
    recover_launchers(installation.root(), none);
    EXPECT_FALSE(fs::exists(record)) << none.dump();
  }

  // A record that cannot be removed is reported, so the caller never marks
  // the recovery done, and stays as it was.
  FaultGuard guard;
  write_json_file(record, {{"release_id", "r9"}, {"sequence", 9}});
  // With no launchers to restore, removing the record is the first durable operation, so the fault
  // hits exactly that.
  platform::inject_fault(1, 5);
  EXPECT_EQ(failure_of([&] { recover_launchers(installation.root(), {{"launcher_files", json::array()}}); }),
            "remove: Windows error 5\n" + *system_hint(5));
  EXPECT_EQ(read_json_file(record), json({{"release_id", "r9"}, {"sequence", 9}}));
}

}  // namespace
}  // namespace native_update
