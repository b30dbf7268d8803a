/*
 * Pins how state documents are read within a limit, parsed strictly, replaced as a whole, and
 * queried member by member. A write goes through five durable operations: create a temporary file,
 * write it, flush it, rename it onto the target, flush the directory. The fault injection counts
 * these operations, so tests can fail or crash a write at a chosen one, or record them to check
 * their order. Faults and recording stay on until they are switched off, so each test that uses
 * them does so itself. Crashes happen in a child process, and the parent then looks at what was
 * left on disk.
 */
#include "foundation/state_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/holding_child.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Wraps `inner` in `depth` arrays: a depth of 2 around "1" gives [[1]]. With "[]" inside, the text
// therefore has one level more than `depth`.
std::string nested_arrays(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ReadFileBounded, LimitIsInclusive) {
  TemporaryDirectory directory;
  // One file of exactly the limit and one a single byte over it, so an off-by-one in either
  // direction shows.
  write_file(directory.path() / "exact.bin", std::string(kJsonLimit, 'x'));
  write_file(directory.path() / "over.bin", std::string(kJsonLimit + 1, 'x'));
  EXPECT_EQ(read_file_bounded(directory.path() / "exact.bin", kJsonLimit).size(), kJsonLimit);
  EXPECT_EQ(failure_of([&] { read_file_bounded(directory.path() / "over.bin", kJsonLimit); }),
            "Missing or oversized file: over.bin");
  // A missing file is told apart from an oversized one by the system's error number.
  EXPECT_EQ(failure_of([&] { read_file_bounded(directory.path() / "absent.json", kJsonLimit); }),
            "Cannot read file absent.json: Windows error 2");
}

// The limit holds for what is read, not only for the size at open: a file
// another process appends to while it is read, here one the system makes as
// it is read (Linux's /proc files report a size of 0).
TEST(ReadFileBounded, AFileThatGrowsWhileItIsReadFailsAtTheLimit) {
  if (testing::windows_paths()) GTEST_SKIP() << "Linux only: needs a file larger than its size at open (/proc)";
  const fs::path growing = "/proc/version";
  // The test depends on this: a size of 0 passes the check at open, so only the count kept while
  // reading can stop at 16 bytes.
  ASSERT_EQ(fs::file_size(growing), 0u);
  EXPECT_EQ(failure_of([&] { read_file_bounded(growing, 16); }), "File grew past limit");
}

TEST(ParseJsonStrict, RefusesDuplicatesDeepNestingAndTrailingText) {
  const struct {
    const char* name;
    std::string text;
    std::string error;  // "" when accepted; "parse" for the library's parse error
  } cases[] = {
      {"duplicate", R"({"a":1,"a":2})", "Duplicate JSON key"},
      {"escaped duplicate", R"({"a":1,"\u0061":2})", "Duplicate JSON key"},
      {"nested duplicate", R"({"x":{"b":1,"b":1}})", "Duplicate JSON key"},
      {"same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", ""},
      {"same name after the object closed", R"([{"a":1},{"a":2}])", ""},
      {"number in 64 arrays", nested_arrays(64, "1"), ""},
      {"number in 65 arrays", nested_arrays(65, "1"), "JSON nesting exceeds limit"},
      {"empty array in 64 arrays", nested_arrays(64, "[]"), ""},
      {"empty array in 65 arrays", nested_arrays(65, "[]"), "JSON nesting exceeds limit"},
      {"trailing text", R"({"a":1} x)", "parse"},
      {"trailing white space", "{\"a\":1} \n", ""},
      {"comment", R"({"a":1} // note)", "parse"},
      {"number beyond a double", "[1e400]", "parse"},
      {"integer beyond a double", "[1" + std::string(400, '0') + "]", "parse"},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of([&] { parse_json_strict(c.text, kJsonLimit); });
    if (c.error == "parse") {
      // Only the start of the library's message is compared, since the rest holds positions and
      // wording that belong to the library.
      EXPECT_NE(failure.find("[json.exception.parse_error"), std::string::npos) << c.name << ": " << failure;
    } else {
      EXPECT_EQ(failure, c.error) << c.name;
    }
  }
  // The text has three bytes, so a limit of 2 refuses it and a limit of 3, being inclusive,
  // accepts it.
  EXPECT_EQ(failure_of([] { parse_json_strict("[1]", 2); }), "JSON exceeds limit");
  EXPECT_EQ(failure_of([] { parse_json_strict("[1]", 3); }), "");
}

TEST(WriteJsonFile, WritesSortedIndentedRawUtf8WithoutFinalLineFeed) {
  TemporaryDirectory directory;
  const fs::path path = directory.path() / "state" / "sub" / "doc.json";
  // The members are given out of order on purpose. They come out sorted by byte value, so "B"
  // stands before "a", and é stays as its raw UTF-8 bytes. The directories state and sub are made
  // on the way.
  write_json_file(path, {{"b", {1, 2}}, {"a", "é"}, {"B", nlohmann::json::object()}});
  EXPECT_EQ(read_file(path), "{\n  \"B\": {},\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
  // The second write meets an existing target, so it takes the replacing path and not the creating
  // one.
  write_json_file(path, {{"replaced", true}});
  EXPECT_EQ(read_json_file(path), nlohmann::json({{"replaced", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

TEST(WriteStateFile, FailedCommitLeavesTargetAndNoTemporary) {
  TemporaryDirectory directory;
  const fs::path target = directory.path() / "state" / "doc.json";
  fs::create_directories(target / "occupied");  // a non-empty directory cannot be replaced by a file
  // Only the beginning is compared, because the number after it depends on how the system refuses
  // this rename.
  EXPECT_NE(failure_of([&] { write_state_file(target, "{}"); }).find("Commit state file: Windows error "),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  // The target is the only entry left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteStateFile, EachFailedStepNamesItselfAndKeepsTheTarget) {
  // Steps are counted from the moment the fault is set. A failure at step 5 is still reported
  // although the new content is in place, so an error from write_state_file does not prove that
  // the old document remains.
  const struct {
    std::uint64_t step;  // durable operation that fails
    const char* error;
    const char* content_after;
  } cases[] = {
      {1, "Create state file: Windows error 1117", "old"},
      {2, "Write state file: Windows error 1117", "old"},
      {3, "Flush state file: Windows error 1117", "old"},
      {4, "Commit state file: Windows error 1117", "old"},
      // The rename happened; only its durability is in doubt.
      {5, "Flush state directory: Windows error 1117", "new"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "state" / "doc.json";
    write_file(target, "old");
    // Set after the old document is written, so that the helper's own work is not counted. The
    // directory state exists by then too.
    platform::inject_fault(c.step, 1117);
    const std::string failure = failure_of([&] { write_state_file(target, "new"); });
    // Cleared before the checks, so that nothing after the write runs into the fault.
    platform::clear_fault();
    EXPECT_EQ(failure, c.error) << "step " << c.step;
    EXPECT_EQ(read_file(target), c.content_after) << "step " << c.step;
  }
}

// A commit that stays busy names the process that holds the target, whether
// it only has it open or holds a lock on it. Where the Restart Manager lists
// nobody (Wine's lists no process for any file) the message ends at the error.
TEST(WriteStateFile, ACommitThatStaysBusyNamesWhoHoldsTheTarget) {
  for (const char* action : {"hold-open", "hold-lease"}) {
    TemporaryDirectory directory;
    const fs::path target = directory.path() / "state" / "doc.json";
    write_file(target, "old");
    // The child keeps its hold for as long as this object lives, which covers the write and the
    // checks of the round.
    const testing::HoldingChild holder(action, target);
    ASSERT_NE(holder.id(), 0U) << action << ": the helper never took hold";
    // Creating, writing and flushing the temporary pass; every attempt to
    // rename it fails as a sharing violation would.
    platform::inject_fault(4, platform::kSharingViolation, 100);
    const std::string failure = failure_of([&] { write_state_file(target, "new"); });
    platform::clear_fault();
    const std::string error = "Commit state file: Windows error 32\n" + *system_hint(platform::kSharingViolation);
    if (testing::windows_paths() && failure == error) {
      std::cout << action << ": the Restart Manager named no holder\n";
    } else {
      // The holder is named on a line of its own after the system's hint.
      EXPECT_EQ(failure, error + "\n" + holder.holder_line()) << action;
    }
    EXPECT_EQ(read_file(target), "old") << action;
  }
}

TEST(WriteStateFile, FlushesTheFileBeforeTheRenameAndTheDirectoryAfter) {
  TemporaryDirectory directory;
  const fs::path target = directory.path() / "state" / "doc.json";
  write_file(target, "old");
  // Switched on only after the old document is in place, so the list starts with the first step of
  // the write under test.
  platform::record_durable_operations(true);
  write_state_file(target, "new");
  const std::vector<platform::DurableOperation> operations = platform::recorded_durable_operations();
  platform::record_durable_operations(false);
  using platform::DurableKind;
  // The content must be on disk before the rename, or a power cut could leave the target's name on
  // a file without its data. The directory is flushed last, because that is what makes the rename
  // itself last.
  const std::vector<DurableKind> expected = {DurableKind::create, DurableKind::write, DurableKind::flush,
                                             DurableKind::rename, DurableKind::flush_directory};
  // Stops here on a different count, since the lines below index into the list.
  ASSERT_EQ(operations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(operations[i].kind, expected[i]) << i;
  // A rename is recorded under its destination, not under the temporary name.
  EXPECT_EQ(operations[3].path, target);
  EXPECT_EQ(operations[4].path, target.parent_path());
}

// At the longest root that the path limits admit for each of the deepest
// state documents, writing and replacing it creates only names that Windows
// accepts. Its temporary name passes 259 units there, which the backend's
// long form takes; the name that stays is within the limits.
TEST(WriteStateFile, AtTheLongestAdmittedRootCreatesOnlyNamesWindowsAccepts) {
  const std::string pins = "state/v2-metadata/" + std::string(64, 'a') + "/pins.json";
  const std::string identity = "state/v2-identities/" + std::string(96, 'r') + ".json";
  // The documents meet different limits. For pins.json the directory reaches 247 first, and the
  // whole path is then 257. The identity's name has 101 units, so the whole path reaches 259 while
  // its directory has 157. For active.json, 247 + 1 + 11 meets both at once.
  for (const std::string& relative : {pins, identity, std::string("state/active.json")}) {
    TemporaryDirectory directory;
    fs::path root;
    // Lengthens the root by one letter at a time and keeps the last one that the join accepted.
    // The loop ends because the path gets too long at some point.
    for (std::string padding = "p"; failure_of([&] { join_relative(directory.path() / padding, relative); }).empty();
         padding += 'p') {
      root = directory.path() / padding;
    }
    // Empty only if even a single letter was refused, which means that the temporary directory is
    // already too long for this test.
    ASSERT_FALSE(root.empty()) << relative;
    const fs::path target = join_relative(root, relative);
    const auto operations = testing::durable_operations_of([&] {
      // The first write creates the document and its directories, the second replaces it, so the
      // names used by both paths are recorded.
      write_json_file(target, {{"version", 1}});
      write_json_file(target, {{"version", 2}});
    });
    EXPECT_EQ(read_json_file(target)["version"], 2) << relative;
    EXPECT_EQ(testing::names_windows_refuses(operations), std::vector<std::string>()) << relative;
    // Some recorded name has to pass 259 units, which the admitted target itself cannot. Without
    // one the root would be too short, and the check on names would prove nothing.
    const bool past_259 = std::any_of(operations.begin(), operations.end(), [](const platform::DurableOperation& op) {
      return op.path.u16string().size() > 259;
    });
    EXPECT_TRUE(past_259) << relative << ": the root is not at the edge the test is about";
  }
}

// Registered while the program starts, so that the child can find the action by its name. It takes
// the target path as UTF-8 and the new content, and returns 0 only if the write ran to its end.
const testing::ChildActionRegistration kWriteState("write-state", [](const std::vector<std::string>& arguments) {
  write_state_file(path_from_utf8(arguments.at(0)), arguments.at(1));
  return 0;
});

TEST(WriteStateFile, ACrashAtAnyPointLeavesTheOldOrTheNewDocument) {
  TemporaryDirectory directory;
  const fs::path target = directory.path() / "state" / "doc.json";
  int swept = 0;
  // Has no upper bound: the sweep ends at the first point that lies beyond the last operation,
  // where the child exits with 0. Here points 1 to 5 crash and point 6 completes.
  for (std::uint64_t point = 1;; ++point) {
    // Puts the old document back, since a crash after the rename leaves the new one.
    write_file(target, "old");
    const int exit_code = testing::run_child_action("write-state", point, {path_to_utf8(target), "new"});
    const std::string content = read_file(target);
    EXPECT_TRUE(content == "old" || content == "new") << "crash at " << point << ": " << content;
    if (exit_code == 0) break;
    // Any other exit code ends the test; otherwise a child that fails for another reason would
    // keep the loop going for ever.
    ASSERT_EQ(exit_code, platform::kInjectedCrashExitCode) << point;
    ++swept;
  }
  // One crash for each of the five durable operations, so a step added to the write or dropped
  // from it shows here.
  EXPECT_EQ(swept, 5);
}

TEST(ReadUnsigned, AcceptsOnlyNonNegativeIntegers) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The stored kind decides, not the value: 2.0 is refused although it is whole, and neither the
  // text "1" nor true is converted. The maximum shows that the full unsigned range passes
  // unchanged.
  const nlohmann::json document = {{"zero", 0},  {"max", max},     {"negative", -1},
                                   {"half", 1.5}, {"text", "1"},  {"flag", true},
                                   {"null", nullptr}, {"whole float", 2.0}};
  EXPECT_EQ(read_unsigned(document, "zero"), 0u);
  EXPECT_EQ(read_unsigned(document, "max"), max);
  for (const char* member : {"negative", "half", "text", "flag", "null", "whole float"}) {
    EXPECT_EQ(failure_of([&] { read_unsigned(document, member); }), std::string("Invalid integer: ") + member);
  }
  // An absent member keeps the library's own message, which already names the key.
  EXPECT_EQ(failure_of([&] { read_unsigned(document, "absent"); }),
            "[json.exception.out_of_range.403] key 'absent' not found");
  // Here the library's message does not name the member, so a line with it is added.
  EXPECT_EQ(failure_of([&] { read_unsigned(nlohmann::json::array(), "size"); }),
            "[json.exception.type_error.304] cannot use at() with array\nMember: size");
}

TEST(MemberAccess, OptionalMembersDefaultButKeepTheirKind) {
  const nlohmann::json document = {{"name", "x"}, {"number", 3}, {"null", nullptr}};
  EXPECT_EQ(optional_text(document, "name"), "x");
  // An absent member reads as an empty text, and an absent flag as false.
  EXPECT_EQ(optional_text(document, "absent"), "");
  EXPECT_FALSE(optional_flag(document, "absent"));
  // The default covers absence only. A member that is present with the wrong kind is an error, so
  // a damaged document does not pass for one that leaves the member out.
  EXPECT_EQ(failure_of([&] { optional_text(document, "number"); }),
            "[json.exception.type_error.302] type must be string, but is number\nMember: number");
  // A null counts as present, and asking something that is not an object gives false instead of an
  // exception.
  EXPECT_TRUE(has_member(document, "null"));
  EXPECT_FALSE(has_member(nlohmann::json::array(), "null"));
  EXPECT_EQ(failure_of([&] { required_text(document, "null"); }),
            "[json.exception.type_error.302] type must be string, but is null\nMember: null");
}

}  // namespace
}  // namespace native_update
