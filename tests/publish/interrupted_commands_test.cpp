// Writing commands that meet each other or are stopped half-way: one holds
// the repository at a time, and the next one leaves a repository every
// installation accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "foundation/text.h"
#include "publish/publish_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/failure.h"

namespace native_update::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Waits (bounded) until `file` exists.
bool appears(const fs::path& file) {
  // Waits at most 1500 times 20 ms, about 30 seconds. The check after the loop decides, so a file
  // that appears during the last wait still counts.
  for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(file);
}

TEST_F(PublishTest, AWritingCommandRefusesWhileAnotherHoldsTheRepository) {
  release("r2", 2);
  const fs::path from = directory_.path() / "from" / "r3";
  write_files(from, application_files("r3"));
  const fs::path lock = repository_ / "publisher" / "lock";
  // The helper runs beside the test and reports through a file named like the lock with ".held"
  // added. The lock path is copied before the suffix is appended, so `lock` itself stays as it is.
  start_program(this_test_executable(), child_action_command("hold-lease", {path_to_utf8(lock)}));
  ASSERT_TRUE(appears(fs::path(lock) += ".held")) << "the helper never took the lock";

  // The key directories are compared as well as the repository, because rotate-root would create
  // key files before or besides any new metadata.
  const auto before = std::tuple{tree(), tree(keys_), tree(root_keys_)};
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"release", {"--channel", "stable", "--from", from.string(), "--release-id", "r3", "--version", "2.5.3",
                   "--sequence", "3", "--data-epoch", "e1"}},
      {"refresh", {}},
      {"rotate-root", {"--add-key", "root", "--add-key", "timestamp"}},
      {"catalog", {"--track", "current", "--channel", "beta"}},
  };
  for (const auto& [command, arguments] : commands) {
    SCOPED_TRACE(command);
    const ProcessResult refused = publish(command, arguments);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(mentions(refused, "Another publisher command is running on " + repository_.string())) << refused.err;
  }
  EXPECT_TRUE((std::tuple{tree(), tree(keys_), tree(root_keys_)}) == before);

  // Tells the helper to let go. It needs a moment to end, so refresh is tried until it succeeds,
  // at most 1500 more times with 20 ms between tries.
  write_file(fs::path(lock) += ".release", "");
  ProcessResult refresh = publish("refresh", {});
  for (int i = 0; i < 1500 && refresh.exit_code != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refresh = publish("refresh", {});
  }
  EXPECT_EQ(refresh.exit_code, 0) << "the lock stayed held after its holder ended: " << refresh.err;
}

// The arguments of the "publisher" child action (publish/publisher_child.cpp).
std::vector<std::string> in_child(const std::string& fault_at, std::uint32_t error, std::uint64_t count,
                                  std::vector<std::string> command) {
  // The three fault settings go in front of the publisher's own command line: in_child("0", 0, 0,
  // rotation) gives 0, 0, 0, rotate-root and so on, which is the form used here for a run without
  // an injected failure.
  command.insert(command.begin(), {fault_at, std::to_string(error), std::to_string(count)});
  return command;
}

// Reads the number after the last such label, so earlier output that happens to hold the label
// does no harm. A missing label gives 0, and stoull stops at the first character that is not a
// digit.
std::uint64_t durable_operations_in(const ProcessResult& result) {
  const std::string label = "durable operations: ";
  const std::size_t at = result.out.rfind(label);
  return at == std::string::npos ? 0 : std::stoull(result.out.substr(at + label.size()));
}

// One undisturbed rotation tells how many durable operations there are. Then the rotation is
// repeated from the same starting state, stopped at one operation after another, and followed by
// an ordinary command that must succeed and leave both channels readable.
TEST_F(PublishTest, ARotationStoppedAnywhereIsCompletedByTheNextWritingCommand) {
  release("r2", 2);
  release("b2", 2, {}, {"--channel", "beta"});
  // The client reads both channels before the directories are copied, so every round starts with
  // an installation that already holds trust in the first root and has to follow the change.
  ASSERT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
  ASSERT_EQ(client_target("beta", TargetMode::release)["release_id"], "b2");
  // The key ids listed now are the ones to remove. Each is replaced by a new key of the same role,
  // so a half-finished rotation can have new key files on disk that the served root does not list
  // yet.
  const json roles = read("publisher/roots/1.root.json")["signed"]["roles"];
  const std::vector<std::string> rotation = {
      "rotate-root", repository_.string(), "--keys",     keys_.string(),        "--add-key",
      "root",        "--remove-key",       roles["root"]["keyids"][0], "--add-key", "timestamp",
      "--remove-key", roles["timestamp"]["keyids"][0]};
  const fs::path pristine = directory_.path() / "pristine";
  const std::vector<fs::path> kept = {repository_, keys_, root_keys_, installation_};
  fs::create_directories(pristine);
  for (const fs::path& directory : kept) fs::copy(directory, pristine / directory.filename(), fs::copy_options::recursive);
  // Puts back all four directories. The keys belong to them because a rotation writes key files,
  // and the installation because the client keeps its own metadata state.
  const auto restore = [&] {
    for (const fs::path& directory : kept) {
      fs::remove_all(directory);
      fs::copy(pristine / directory.filename(), directory, fs::copy_options::recursive);
    }
  };
  // This run changes the directories too; the restore() at the start of each round undoes it.
  const ProcessResult whole =
      run_program(this_test_executable(), child_action_command("publisher", in_child("0", 0, 0, rotation)));
  ASSERT_EQ(whole.exit_code, 0) << whole.out;
  const std::uint64_t operations = durable_operations_in(whole);
  ASSERT_GT(operations, 0u) << whole.out;

  // Whichever writing command comes next completes the rotation.
  const fs::path from = directory_.path() / "from" / "r3";
  write_files(from, application_files("r3"));
  const struct {
    const char* command;
    std::vector<std::string> arguments;
    const char* served;
  } next[] = {
      {"refresh", {}, "r2"},
      {"release",
       {"--channel", "stable", "--from", from.string(), "--release-id", "r3", "--version", "2.5.3", "--sequence", "3",
        "--data-epoch", "e1"},
       "r3"},
      {"rotate-root", {"--add-key", "snapshot"}, "r2"},
  };
  // Counts over all the faults together, so the three follow-up commands take turns: stop 0 is
  // followed by refresh, 1 by release, 2 by rotate-root, 3 by refresh again.
  std::size_t swept = 0;
  // The empty optional stands for a process that ends at the point; the other two return an error
  // from the operation and let the process go on.
  for (const std::optional<SweptFault> fault :
       {std::optional<SweptFault>(), std::optional(kSweptFaults[0]), std::optional(kSweptFaults[1])}) {
    // An injected failure leaves what a stop there leaves, but for the clean-up
    // on the way out: every third point of those suffices.
    for (const std::uint64_t point : swept_points(operations, fault ? 3 : 1)) {
      const auto& follower = next[swept++ % std::size(next)];
      SCOPED_TRACE(std::string(fault ? fault->name : "process ended") + " at operation " + std::to_string(point) +
                   " of " + std::to_string(operations) + ", then " + follower.command);
      restore();
      // The stopping point is passed in different places. For an injected error it is the first
      // argument of the child's command and the crash point is 0; for a crash it is the crash
      // point and the fault arguments are all 0.
      const int stopped = fault ? run_child_action("publisher", 0,
                                                   in_child(std::to_string(point), fault->error, fault->count, rotation))
                                : run_child_action("publisher", point, in_child("0", 0, 0, rotation));
      // The exit code is known only for the crash. It also proves that the point was reached, and
      // that the child did not simply finish before it.
      if (!fault) {
        EXPECT_EQ(stopped, platform::kInjectedCrashExitCode);
      }
      const ProcessResult completed = publish(follower.command, follower.arguments);
      ASSERT_EQ(completed.exit_code, 0) << completed.err;
      // The client that saw both channels before follows each through the rotation.
      for (const auto& [channel, release_id] : {std::pair{"stable", follower.served}, std::pair{"beta", "b2"}}) {
        // Stays null when the client refuses. The comparison below then uses an empty json, which
        // reports a plain mismatch beside the refusal's text.
        json served;
        EXPECT_EQ(failure_of([&] { served = client_target(channel, TargetMode::release); }), "") << channel;
        EXPECT_EQ(served.is_object() ? served["release_id"] : json(), release_id) << channel;
      }
    }
  }
  std::cout << "rotation: " << operations << " durable operations, " << swept << " stops swept\n";
}

// Stops a release at each durable operation and then publishes a corrected edition under the same
// id and sequence. Exactly one of the two may be served, whole, and the release record has to
// agree with it.
TEST_F(PublishTest, AReleaseStoppedAnywhereIsServedWholeOrKeepsItsId) {
  release("r2", 2);
  ASSERT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
  // Writes one edition's input directory and returns the options for it. Id, version and sequence
  // are the same for both editions, so only the files differ. The input lies outside the
  // directories that each round restores.
  const auto release_r3 = [&](const std::string& edition, const ReleaseFiles& extra) {
    const fs::path from = directory_.path() / "from" / edition;
    write_files(from, application_files("r3"));
    write_files(from, extra);
    return std::vector<std::string>{"--channel", "stable", "--from", from.string(), "--release-id", "r3",
                                    "--version", "2.5.3", "--sequence", "3", "--data-epoch", "e1"};
  };
  std::vector<std::string> first = release_r3("first", {});
  const std::vector<std::string> corrected = release_r3("corrected", {{"data/notes.txt", "corrected"}});
  // The child takes a complete command line, so command, repository and keys are put in front
  // here. The corrected edition goes through publish(), which adds them itself.
  first.insert(first.begin(), {"release", repository_.string(), "--keys", keys_.string()});
  const fs::path pristine = directory_.path() / "pristine";
  fs::create_directories(pristine);
  for (const fs::path& directory : {repository_, installation_}) {
    fs::copy(directory, pristine / directory.filename(), fs::copy_options::recursive);
  }
  const ProcessResult whole =
      run_program(this_test_executable(), child_action_command("publisher", in_child("0", 0, 0, first)));
  ASSERT_EQ(whole.exit_code, 0) << whole.out;
  const std::uint64_t operations = durable_operations_in(whole);
  // The corrected edition has one file more, data/notes.txt, so the number of served files tells
  // which edition went out.
  const std::size_t corrected_files = application_files("r3").size() + 1;

  for (const std::uint64_t point : swept_points(operations, 1)) {
    SCOPED_TRACE("process ended at operation " + std::to_string(point) + " of " + std::to_string(operations));
    for (const fs::path& directory : {repository_, installation_}) {
      fs::remove_all(directory);
      fs::copy(pristine / directory.filename(), directory, fs::copy_options::recursive);
    }
    EXPECT_EQ(run_child_action("publisher", point, in_child("0", 0, 0, first)), platform::kInjectedCrashExitCode);
    // Both outcomes are allowed here. Success means that the stopped release had not yet taken the
    // sequence; a refusal must come from sequence 3 being in use already.
    const ProcessResult rerun = publish("release", corrected);
    json served;
    EXPECT_EQ(failure_of([&] { served = client_target("stable", TargetMode::release); }), "");
    ASSERT_TRUE(served.is_object());
    EXPECT_EQ(served["release_id"], "r3");
    // Served before it was stopped, the first stays; else the corrected one goes out.
    if (rerun.exit_code == 0) {
      EXPECT_EQ(served["files"].size(), corrected_files);
    } else {
      EXPECT_TRUE(mentions(rerun, "Sequence 3 is not above the channel's last one, 3")) << rerun.err;
      EXPECT_EQ(served["files"].size(), corrected_files - 1);
    }
    // Catches a mixture of the two editions, such as the record of the first beside the served
    // files of the second.
    EXPECT_EQ(read("publisher/releases/r3.json")["files"], served["files"]);
    const ProcessResult verify = publish("verify", {});
    EXPECT_EQ(verify.exit_code, 0) << verify.out;
  }
  std::cout << "release: " << operations << " durable operations swept\n";
}

TEST_F(PublishTest, LeftoversOfAStoppedCommandAreReportedThenRemoved) {
  release("r2", 2);
  // Made by hand to look like a copy that was cut off. verify only reports such a file and fails;
  // the next writing command, here refresh, is what removes it.
  const fs::path leftover = repository_ / "objects" / ".incoming-0123";
  write_file(leftover, "the first bytes of a copy");
  const ProcessResult reported = publish("verify", {});
  EXPECT_EQ(reported.exit_code, 1);
  EXPECT_TRUE(mentions(reported, "objects/.incoming-0123: left by a stopped command")) << reported.out;

  ASSERT_EQ(publish("refresh", {}).exit_code, 0);
  EXPECT_FALSE(fs::exists(leftover));
  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

}  // namespace
}  // namespace native_update::testing
