/*
 * Each test writes state files by hand, runs recover_interrupted_install once or once per case,
 * and reads the files back to see what recovery changed. Records that recovery publishes reach
 * published_ through the callback installed in SetUp. The cases of a loop share one context and
 * one directory, so each case rewrites the files it starts from before it calls recovery.
 */
#include "engine/recovery.h"

#include <gtest/gtest.h>

#include "foundation/state_files.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::TemporaryDirectory;

// The two pointers share a data epoch but differ in release, version and sequence, so comparing
// active.json with them tells which release the state names.
const json kPrevious = {{"release_id", "r1"}, {"version", "1.0.0"}, {"sequence", 1}, {"data_epoch", "e1"}};
const json kNew = {{"release_id", "r2"}, {"version", "2.0.0"}, {"sequence", 2}, {"data_epoch", "e1"}};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_installation(root_);
    context_ = open_installation(root_, true, [this](const json& record) { published_.push_back(record); });
  }
  fs::path state(const std::string& name) const { return root_ / "state" / name; }
  // Replaces the whole journal, so nothing of an earlier case's phase is left in it.
  void journal(const json& document) { write_json_file(state("transaction.json"), document); }

  // Declared before root_, whose initialiser reads its path.
  TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
  InstallationContext context_;
  std::vector<json> published_;
};

// The phase "something else" is rolled back too: any phase tried here other than "confirmed" and
// "rolled_back" counts as unfinished.
TEST_F(RecoveryTest, RollsBackEveryUnfinishedPhaseAndLeavesFinalOnesAlone) {
  const struct {
    const char* phase;
    bool rolled_back;
  } cases[] = {
      {"preparing", true}, {"awaiting_health", true}, {"awaiting_startup", true}, {"starting", true},
      {"something else", true}, {"confirmed", false}, {"rolled_back", false},
  };
  for (const auto& c : cases) {
    // Records add up across cases, and the checks below expect exactly one, or none, for this case
    // alone.
    published_.clear();
    // A rollback in the previous case left kPrevious here, so the new release has to be made
    // active again.
    write_json_file(state("active.json"), kNew);
    journal({{"id", "t"}, {"previous", kPrevious}, {"target", "r2"}, {"phase", c.phase}});
    recover_interrupted_install(context_);
    const json after = read_json_file(state("transaction.json"));
    EXPECT_EQ(after["phase"], c.rolled_back ? "rolled_back" : c.phase) << c.phase;
    EXPECT_EQ(read_json_file(state("active.json")), c.rolled_back ? kPrevious : kNew) << c.phase;
    if (c.rolled_back) {
      // Checked only after a rollback: the file stays on disk from earlier cases, so the final
      // phases cannot expect it to be absent.
      EXPECT_EQ(read_json_file(state("native-initial-verified.json")), json({{"release_id", "r1"}, {"verified", true}}));
      // An assertion rather than an expectation, because the next lines index the first record.
      ASSERT_EQ(published_.size(), 1u) << c.phase;
      EXPECT_EQ(published_[0]["state"], "rolled_back");
      EXPECT_EQ(published_[0]["release_id"], "r1");
      EXPECT_EQ(published_[0]["message"], "Previous confirmed version restored");
    } else {
      EXPECT_TRUE(published_.empty()) << c.phase;
    }
  }
}

TEST_F(RecoveryTest, NothingToRecoverPublishesNothing) {
  recover_interrupted_install(context_);
  EXPECT_TRUE(published_.empty());
  EXPECT_FALSE(fs::exists(state("native-initial-verified.json")));
}

TEST_F(RecoveryTest, LayeredRecordsNameThePreviousRelease) {
  // An empty object is enough; the previous pointer is then expected in launchers.json and
  // app-active.json.
  write_json_file(state("layered.json"), json::object());
  journal({{"id", "t"}, {"previous", kPrevious}, {"target", "r2"}, {"phase", "awaiting_startup"}});
  recover_interrupted_install(context_);
  EXPECT_EQ(read_json_file(state("launchers.json")), kPrevious);
  EXPECT_EQ(read_json_file(state("app-active.json")), kPrevious);
}

// A refusal must change neither the journal's phase nor the active pointer, so a later run still
// finds the same unfinished transaction.
TEST_F(RecoveryTest, RefusesABadPointerAndKeepsTheJournalUnfinished) {
  const struct {
    const char* name;
    json previous;
    std::string error;
  } cases[] = {
      {"separator", {{"release_id", "r/1"}, {"data_epoch", "e1"}, {"sequence", 1}}, "Invalid recovery pointer"},
      {"dot", {{"release_id", "r.1"}, {"data_epoch", "e1"}, {"sequence", 1}}, "Invalid recovery pointer"},
      {"no epoch", {{"release_id", "r1"}, {"sequence", 1}}, "Invalid recovery pointer"},
  };
  for (const auto& c : cases) {
    write_json_file(state("active.json"), kNew);
    journal({{"id", "t"}, {"previous", c.previous}, {"target", "r2"}, {"phase", "awaiting_health"}});
    EXPECT_EQ(failure_of([&] { recover_interrupted_install(context_); }), c.error) << c.name;
    EXPECT_EQ(read_json_file(state("transaction.json"))["phase"], "awaiting_health") << c.name;
    EXPECT_EQ(read_json_file(state("active.json")), kNew) << c.name;
  }
  // A journal with no previous pointer at all fails in the JSON library's key lookup, so only the
  // stable part of its message is compared.
  journal({{"id", "t"}, {"target", "r2"}, {"phase", "preparing"}});
  EXPECT_NE(failure_of([&] { recover_interrupted_install(context_); }).find("key 'previous' not found"),
            std::string::npos);
}

TEST_F(RecoveryTest, UnfinishedLauncherTransactionIsRolledBackFirst) {
  // The null entry stands for a record without any phase key, which is rolled back like
  // "replacing"; "confirmed" is kept as it is.
  for (const json& phase : {json("replacing"), json(nullptr), json("confirmed")}) {
    json record = {{"launcher_files", json::array()}, {"previous_launchers", nullptr}};
    if (!phase.is_null()) record["phase"] = phase;
    write_json_file(state("launcher-transaction.json"), record);
    recover_interrupted_install(context_);
    EXPECT_EQ(read_json_file(state("launcher-transaction.json"))["phase"],
              phase == "confirmed" ? "confirmed" : "rolled_back")
        << phase;
  }
}

}  // namespace
}  // namespace native_update
