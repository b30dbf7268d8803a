/*
 * Exercises opening an installation, reading its active pointer, publishing status and stopping on
 * request, all on real files in a temporary directory. Tests write JSON documents under the state
 * directory, get a context from open_installation and pass it to the function under test. Results
 * are read from the failure text, from update-status.json or from the context itself. The two
 * tests about time limits replace the context's clock, so they advance time by exact amounts
 * without sleeping.
 */
#include "installation/installation.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::TemporaryDirectory;
using testing::write_file;

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_installation(root_); }
  const fs::path& root() const { return root_; }

  // Must stay declared before root_, whose initializer calls path() on it; members are initialized
  // in declaration order.
  TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
};

// An empty expected error means that opening succeeds. The text "1" is refused as not being an
// integer, apart from the refusal of the integers 0 and 2.
TEST_F(InstallationTest, OpensOnlyProtocolOne) {
  const struct {
    const char* name;
    json protocol;
    std::string error;
  } cases[] = {
      {"1", 1, ""},
      {"2", 2, "Unsupported installation protocol"},
      {"0", 0, "Unsupported installation protocol"},
      {"text", "1", "Invalid integer: protocol"},
      {"missing", nullptr,
       "[json.exception.out_of_range.403] key 'protocol' not found\nDocument: " +
           path_to_utf8(root() / "state" / "install.json")},
  };
  for (const auto& c : cases) {
    json install = testing::default_install_document();
    // A null in the table stands for a document without the member, not for a JSON null value.
    if (c.protocol.is_null()) {
      install.erase("protocol");
    } else {
      install["protocol"] = c.protocol;
    }
    write_file(root() / "state" / "install.json", install.dump());
    // The detour through `versions/..` leads back to the root, and the "missing" row expects the
    // document's path without it, so the root must be normalized before it is used in messages.
    EXPECT_EQ(failure_of([&] { open_installation(root() / "versions" / "..", false); }), c.error) << c.name;
  }
  // The last row left a document without a protocol, so a valid one has to be put back before
  // opening again.
  write_file(root() / "state" / "install.json", testing::default_install_document().dump());
  const InstallationContext context = open_installation(root(), true);
  EXPECT_EQ(context.root, root());
  EXPECT_EQ(context.state_dir, root() / "state");
  EXPECT_TRUE(context.allow_local_http);
  EXPECT_EQ(context.install_document["platform"], "windows-x64");
}

TEST_F(InstallationTest, ValidatesTheActivePointer) {
  const json valid = {{"release_id", "r1"}, {"data_epoch", "e1"}, {"sequence", 3}, {"version", "1.0"}};
  const std::string active_path = path_to_utf8(root() / "state" / "active.json");
  const struct {
    const char* name;
    const char* member;
    json value;
    std::string error;
  } cases[] = {
      {"valid", "version", "anything", ""},
      {"sequence 0", "sequence", 0, "Invalid active installation pointer"},
      {"sequence text", "sequence", "3", "Invalid integer: sequence"},
      {"97-character release", "release_id", std::string(97, 'r'), "Invalid active installation pointer"},
      {"release starting with -", "release_id", "-r1", "Invalid active installation pointer"},
      {"empty epoch", "data_epoch", "", "Invalid active installation pointer"},
      {"epoch not text", "data_epoch", 5,
       "[json.exception.type_error.302] type must be string, but is number\nMember: data_epoch\nDocument: " +
           active_path},
  };
  // One context serves all the rows: read_active_pointer has to read the file anew at each call to
  // see the rewritten document.
  const InstallationContext context = open_installation(root(), false);
  for (const auto& c : cases) {
    // Each row changes one member of a valid pointer, so the error can come only from that member.
    json active = valid;
    active[c.member] = c.value;
    write_file(root() / "state" / "active.json", active.dump());
    EXPECT_EQ(failure_of([&] { read_active_pointer(context); }), c.error) << c.name;
  }
  // Rows can only assign a value, so the absent member needs a case of its own.
  json without_sequence = valid;
  without_sequence.erase("sequence");
  write_file(root() / "state" / "active.json", without_sequence.dump());
  EXPECT_EQ(failure_of([&] { read_active_pointer(context); }),
            "[json.exception.out_of_range.403] key 'sequence' not found\nDocument: " + active_path);
}

// Actions are matched exactly, case included: "Pause" and "stop" let the work go on just as a
// missing document does.
TEST_F(InstallationTest, ControlCheckStopsOnlyOnPauseOrCancel) {
  const struct {
    const char* name;
    const char* control;  // nullptr: no control document
    const char* stopped_state;  // nullptr: keeps going
  } cases[] = {
      {"no document", nullptr, nullptr},
      {"empty action", R"({"action":""})", nullptr},
      {"capital P", R"({"action":"Pause"})", nullptr},
      {"stop", R"({"action":"stop"})", nullptr},
      {"no action", R"({})", nullptr},
      {"pause", R"({"action":"pause"})", "paused"},
      {"cancel", R"({"action":"cancel"})", "cancelled"},
  };
  for (const auto& c : cases) {
    // Removing a file that does not exist is no error, so this also works for the first row.
    // Without it a row could read the control or status of the row before.
    fs::remove(root() / "state" / "control.json");
    fs::remove(root() / "state" / "update-status.json");
    if (c.control != nullptr) write_file(root() / "state" / "control.json", c.control);
    InstallationContext context = open_installation(root(), false);
    // Gives the stop a record to build on: the stopped status must still carry release_id r2, with
    // only its state replaced by "paused" or "cancelled".
    publish_status(context, {{"state", "downloading"}, {"release_id", "r2"}, {"done_bytes", 5}, {"total_bytes", 5}});
    if (c.stopped_state == nullptr) {
      EXPECT_NO_THROW(control_check(context)) << c.name;
      continue;
    }
    EXPECT_THROW(control_check(context), Cancelled) << c.name;
    const json status = read_json_file(root() / "state" / "update-status.json");
    EXPECT_EQ(status["state"], c.stopped_state) << c.name;
    EXPECT_EQ(status["release_id"], "r2") << c.name;
    EXPECT_EQ(context.current_status, status) << c.name;
  }
}

TEST_F(InstallationTest, TransferControlCheckReadsTheDocumentAtMostEvery100Ms) {
  std::atomic<bool> cancel{false};
  InstallationContext context = open_installation(root(), false, nullptr, &cancel);
  std::uint64_t now = 5'000;
  // Captures `now` by reference, so each addition below moves the context's clock.
  context.clock = [&] { return now; };
  transfer_control_check(context);  // the first call reads the document
  write_file(root() / "state" / "control.json", R"({"action":"pause"})");
  now += 99;
  EXPECT_NO_THROW(transfer_control_check(context)) << "read again within 100 ms";
  cancel = true;
  EXPECT_THROW(transfer_control_check(context), Cancelled) << "the cancel flag is seen at every call";
  // With the flag cleared, the next stop can come only from the document, which the "paused" state
  // at the end confirms.
  cancel = false;
  // The clock is now at 5100, exactly 100 ms after the read at 5000. The calls at 5099 must not
  // have restarted that interval, or the document would go unread here.
  now += 1;
  EXPECT_THROW(transfer_control_check(context), Cancelled);
  EXPECT_EQ(read_json_file(root() / "state" / "update-status.json")["state"], "paused");
}

// With nothing published before, there is no record to extend, so the status holds just state,
// engine and at.
TEST_F(InstallationTest, CancelFlagBeforeAnyRecordPublishesABareRecord) {
  std::atomic<bool> cancel{true};
  InstallationContext context = open_installation(root(), false, nullptr, &cancel);
  try {
    control_check(context);
    // Reached only if control_check returns normally; the try block is used in place of
    // EXPECT_THROW so that the message can be checked.
    ADD_FAILURE() << "not cancelled";
  } catch (const Cancelled& error) {
    EXPECT_STREQ(error.what(), "Operation paused or cancelled");
  }
  const json status = read_json_file(root() / "state" / "update-status.json");
  EXPECT_EQ(status.size(), 3u) << status.dump();
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_EQ(status["engine"], "native-cpp");
  EXPECT_TRUE(status["at"].is_number_unsigned() || status["at"].is_number_integer());
}

TEST_F(InstallationTest, DownloadingRecordsAreThrottledUntilDone) {
  std::vector<json> received;
  InstallationContext context = open_installation(root(), false, [&](const json& record) { received.push_back(record); });
  std::uint64_t now = 10'000;
  context.clock = [&] { return now; };
  const auto downloading = [](int done) { return json{{"state", "downloading"}, {"done_bytes", done}, {"total_bytes", 100}}; };

  // The record at 10000 passes; those at 10040 and 10080 come too soon and reach neither the
  // callback nor the file, which still says 10.
  publish_status(context, downloading(10));
  now += 40;
  publish_status(context, downloading(20));
  now += 40;
  publish_status(context, downloading(30));
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(read_json_file(root() / "state" / "update-status.json")["done_bytes"], 10);

  now += 10;
  publish_status(context, downloading(100));  // done == total always passes
  now += 1;
  publish_status(context, {{"state", "ready"}});  // other states are never dropped
  now += 200;
  // Now at 10291. It is dropped because the interval runs from the finished record at 10090;
  // counted from the first record at 10000, 291 ms would have been enough.
  publish_status(context, downloading(50));  // 201 ms after the last downloading record
  now += 49;
  // At 10340 this is 250 ms after 10090 but only 249 after "ready" at 10091, so a record of
  // another state does not restart the interval.
  publish_status(context, downloading(60));  // 250 ms after it
  // Fatal, since the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1]["done_bytes"], 100);
  EXPECT_EQ(received[2]["state"], "ready");
  EXPECT_EQ(received[3]["done_bytes"], 60);
  EXPECT_EQ(received[3]["engine"], "native-cpp");
  EXPECT_EQ(read_json_file(root() / "state" / "update-status.json"), received[3]);
}

}  // namespace
}  // namespace native_update
