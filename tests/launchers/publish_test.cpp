/*
 * Runs publish_file through a table of outcomes: plain moves, an occupied destination, busy files,
 * a lasting error and a failed flush. Each row works in a fresh directory, arms at most one fault,
 * and then checks the message, the number of durable operations and where the file ended up.
 */
#include "launchers/publish.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/errors.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "support/failure.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Attempts are counted through the platform's durable-operation counter, so
// the retry rule is checked without measuring time.
TEST(PublishFile, RetriesOnlyWhileTheFileIsBusy) {
  const struct {
    const char* name;
    bool destination_exists;
    bool replace_existing;
    // Counted from 1, starting when the fault is armed.
    std::uint64_t fault_at;  // durable operation that fails first
    std::uint32_t fault;     // 0: none
    // Consecutive operations that fail from fault_at on. One sharing violation costs a failed
    // rename, a good rename and two flushes, 4 operations; six lock violations use up all six
    // tries, so no flush follows.
    std::uint64_t fault_count;
    std::string error;
    std::uint64_t operations;  // renames tried, then the two directory flushes
    // Can be true beside an error, because a flush that fails comes after the rename.
    bool moved;
  } cases[] = {
      {"new destination", false, false, 1, 0, 0, "", 3, true},
      {"existing destination without replace", true, false, 1, 0, 0,
       "Cannot publish update files: Windows error " + std::to_string(platform::kAlreadyExists), 1, false},
      {"existing destination with replace", true, true, 1, 0, 0, "", 3, true},
      {"sharing violation once", false, false, 1, platform::kSharingViolation, 1, "", 4, true},
      {"lock violation six times", false, false, 1, platform::kLockViolation, 6,
       "Cannot publish update files: Windows error 33\n" + *system_hint(33), 6, false},
      {"another volume", false, false, 1, 17, 1, "Cannot publish update files: Windows error 17", 1, false},
      // A busy error from the flush must not send the loop back to a rename
      // that already happened.
      {"directory flush fails after the rename", false, false, 2, platform::kAccessDenied, 1,
       "Cannot publish update files: Windows error 5\n" + *system_hint(5), 2, true},
  };
  for (const auto& c : cases) {
    TemporaryDirectory directory;
    const fs::path source = directory.path() / "staged.bin";
    const fs::path destination = directory.path() / "sub" / "target.bin";
    write_file(source, "new");
    if (c.destination_exists) write_file(destination, "old");
    fs::create_directories(destination.parent_path());
    if (c.fault != 0) platform::inject_fault(c.fault_at, c.fault, c.fault_count);
    // Read after the setup, so that only the work of publish_file is counted.
    const std::uint64_t before = platform::durable_operation_count();
    const std::string failure = failure_of([&] { publish_file(source, destination, c.replace_existing); });
    // Cleared before the checks, so a fault that did not fire cannot leak into the next row.
    platform::clear_fault();
    EXPECT_EQ(failure, c.error) << c.name;
    EXPECT_EQ(platform::durable_operation_count() - before, c.operations) << c.name;
    if (c.moved) {
      EXPECT_EQ(read_file(destination), "new") << c.name;
      EXPECT_FALSE(fs::exists(source)) << c.name;
    } else {
      EXPECT_EQ(read_file(source), "new") << c.name;
      // A missing destination reads as empty text; an existing one must still hold its old
      // contents.
      EXPECT_EQ(fs::exists(destination) ? read_file(destination) : "", c.destination_exists ? "old" : "") << c.name;
    }
  }
}

}  // namespace
}  // namespace native_update
