// The strict reader against the public JSONTestSuite parsing cases.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/state_files.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;

TEST(JsonTestSuite, AcceptsEveryValidAndRefusesEveryInvalidDocument) {
  const fs::path suite = testing::build_time_path(CORVELLIUM_VECTORS_DIR) / "json-test-suite" / "test_parsing";
  // The vectors are not part of the build, so their absence skips the test instead of failing it.
  if (!fs::is_directory(suite)) GTEST_SKIP() << "JSONTestSuite vectors not found beside the project";
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testing::read_file(entry.path());
    bool accepted = true;
    try {
      parse_json_strict(text, kJsonLimit);
    } catch (const std::exception&) {
      accepted = false;
    }
    ++files;
    // Names with neither prefix may go either way; for them it is enough that the reader returns
    // or throws a standard exception.
    if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted) << name;
    } else if (name.starts_with("y_")) {
      // The suite counts documents with duplicated keys as valid JSON, but the strict reader
      // refuses them, so the expectation is turned round for those.
      EXPECT_EQ(accepted, !name.starts_with("y_object_duplicated_key")) << name;
    }
  }
  // A partly copied suite would otherwise pass with few files checked.
  EXPECT_EQ(files, 318);
}

}  // namespace
}  // namespace native_update
