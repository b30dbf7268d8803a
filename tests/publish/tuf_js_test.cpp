// The repository read by an independent TUF client, tuf-js, which
// scripts/bootstrap installs with npm into a cache directory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "publish/publish_fixture.h"
#include "publishing/repository_documents.h"

namespace native_update::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// CORVELLIUM_TUF_JS, else corvellium-tuf-js in the user's cache directory.
fs::path tuf_js_directory() {
  // Only null counts as unset, so a variable set to an empty text is still used. The variables are
  // tried in order, and the first one present decides the path.
  if (const char* given = std::getenv("CORVELLIUM_TUF_JS")) return given;
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) return fs::path(cache) / "corvellium-tuf-js";
  const char* home = std::getenv("HOME");
  return home == nullptr ? fs::path() : fs::path(home) / ".cache" / "corvellium-tuf-js";
}

// The base fixture supplies the repository and the server. This class adds the check for the
// installed client and a way to run it under Node.
class TufJsTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(tuf_js_directory() / "node_modules" / "tuf-js" / "package.json")) {
      GTEST_SKIP() << "tuf-js is not installed: scripts/bootstrap installs it with npm, which could not be reached";
    }
  }

  // The client is told to start from root version 1 whatever the repository's current root is, so
  // after a rotation it has to follow the chain of later roots itself.
  ProcessResult tuf_js(const std::string& channel, const std::string& target) {
    serve();
    const fs::path work = directory_.path() / ("tuf-js-" + std::to_string(++runs_));
    return run_program("node", {(fs::path(CORVELLIUM_PUBLISH_TEST_DIR) / "tuf_js_client.js").string(),
                                tuf_js_directory().string(), url() + "metadata/" + channel + "/", url() + "targets/",
                                (repository_ / "publisher/roots/1.root.json").string(), work.string(),
                                target_name(channel, target)});
  }

  // Raised before use, so the first run works in tuf-js-1. A directory for each run keeps one
  // run's files from the next.
  int runs_ = 0;
};

// One release is signed before the rotation and one after it. Reading r3 therefore needs the new
// root to be reached from the first.
TEST_F(TufJsTest, RefreshesAChannelAcrossARootRotationAndVerifiesItsRelease) {
  release("r2", 2);
  ASSERT_EQ(publish("rotate-root", {"--add-key", "root", "--add-key", "targets"}).exit_code, 0);
  release("r3", 3);

  const ProcessResult result = tuf_js("stable", "release.json");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The first line of the client's output is the path of the file it downloaded. Without a line
  // end, the whole output is taken as the path.
  const std::string downloaded = read_file(fs::path(result.out.substr(0, result.out.find('\n'))));
  EXPECT_EQ(parse_json_strict(downloaded, kJsonLimit)["release_id"], "r3");
  EXPECT_EQ(read_file(repository_ / target_file("stable", sha256_hex(downloaded), "release.json")), downloaded);
}

// One bit flips in the middle of each file below targets/stable/. The length stays the same, so a
// check of the size alone would not notice.
TEST_F(TufJsTest, RefusesAChangedReleaseDocument) {
  release("r2", 2);
  for (const auto& [path, bytes] : tree()) {
    if (path.rfind("targets/stable/", 0) != 0) continue;
    std::string changed = bytes;
    changed[changed.size() / 2] ^= 1;
    write_file(repository_ / path, changed);
  }
  const ProcessResult result = tuf_js("stable", "release.json");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(result.err.empty());
}

}  // namespace
}  // namespace native_update::testing
