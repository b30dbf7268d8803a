// Delta documents as the publisher writes and verifies them, and as an
// installation reads them.
#include <gtest/gtest.h>

#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "publish/publish_fixture.h"
#include "publishing/patch_encoder.h"
#include "publishing/repository_documents.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Publishes r2 and then r3 on stable before each test, with r3 given r2's input directory to make
// patches against. The two data files are chosen to fall on either side of the decision whether a
// patch pays: a large one with a tiny change and a small one.
class DeltaPublishTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so without this check the
    // releases below would run on a platform where the fixture's paths were never set.
    if (IsSkipped()) return;
    // The replacement is 12 bytes long like the part it replaces, so both editions have 300,000
    // bytes and can differ only from offset 100,000 to 100,011.
    changed_.replace(100'000, 12, "a new middle");
    release("r2", 2, {{"data/big.dat", big_}, {"data/small.dat", "small, first"}});
    release("r3", 3, {{"data/big.dat", changed_}, {"data/small.dat", "small, second"}},
            {"--delta-from", (directory_.path() / "from" / "r2").string()});
  }
  // The delta document is stored under its own digest, so its file name has to be looked up in the
  // targets document in force. Call it only while stable/delta.json is listed there: operator[] on
  // a const json needs the key to exist.
  json delta() {
    const json targets = read("metadata/stable/" + std::to_string(version("targets")) + ".targets.json")["signed"];
    const std::string digest = targets["targets"]["stable/delta.json"]["hashes"]["sha256"];
    return read("targets/stable/" + digest + ".delta.json");
  }
  // Walks the version chain from the timestamp, the one document with a fixed name: it names the
  // snapshot's version, and that snapshot names the targets' version. A role other than "snapshot"
  // gives the targets version.
  std::uint64_t version(const std::string& role) {
    const json timestamp = read("metadata/stable/timestamp.json")["signed"];
    const std::uint64_t snapshot = timestamp["meta"]["snapshot.json"]["version"];
    if (role == "snapshot") return snapshot;
    return read("metadata/stable/" + std::to_string(snapshot) + ".snapshot.json")["signed"]["meta"]["targets.json"]
        ["version"];
  }

  std::string big_ = varied_bytes(300'000, 7);
  // Must stay declared after big_, because members are initialised in declaration order and this
  // one copies it.
  std::string changed_ = big_;
};

TEST_F(DeltaPublishTest, PatchesWhatChangedAndTheClientUsesThem) {
  // Only the large file pays: the small ones and the renamed entry points get no patch.
  const json patches = delta().at("patches");
  // Fatal, because patches[0] below needs an element.
  ASSERT_EQ(patches.size(), 1u) << patches.dump();
  const json& patch = patches[0];
  EXPECT_EQ(patch["path"], "data/big.dat");
  EXPECT_EQ(patch["source"], size_and_digest(big_));
  EXPECT_EQ(patch["target"], size_and_digest(changed_));
  // The whole file has 300,000 bytes, so a patch that simply carried it would fail this bound.
  EXPECT_LT(patch["patch"]["size"].get<std::uint64_t>(), 4096u);
  EXPECT_TRUE(fs::exists(repository_ / "objects" / patch["source"]["sha256"].get<std::string>()));

  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  // An installation holding the earlier file makes the new one from the patch.
  serve();
  InstallationContext context = client();
  // The cache names objects by digest. Without this entry the client has no source to apply the
  // patch to.
  write_file(installation_ / "cache" / "objects" / sha256_hex(big_), big_);
  std::vector<std::string> log;
  context.log_sink = [&](const std::string& line) { log.push_back(line); };
  EXPECT_EQ(download_release(context)["state"], "ready");
  EXPECT_EQ(sha256_file_hex(installation_ / "cache" / "objects" / sha256_hex(changed_)), sha256_hex(changed_));
  std::size_t whole = 0;
  // The digest of the new file in a request path means that it was fetched whole; zero such
  // requests shows that it was built locally.
  for (const auto& request : server_.requests()) whole += request.path.find(sha256_hex(changed_)) != std::string::npos;
  EXPECT_EQ(whole, 0u) << serialise_json(log);

  // The next release without --delta-from takes the delta document away.
  release("r4", 4, {{"data/big.dat", big_}});
  EXPECT_FALSE(read("metadata/stable/" + std::to_string(version("targets")) + ".targets.json")["signed"]["targets"]
                   .contains("stable/delta.json"));
  EXPECT_EQ(publish("verify", {}).exit_code, 0);
}

TEST_F(DeltaPublishTest, VerifyAppliesEveryPatch) {
  const json patch = delta()["patches"][0];
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string report;
  } cases[] = {
      {"patch object changed",
       [&] {
         const fs::path object = repository_ / "objects" / patch["patch"]["sha256"].get<std::string>();
         std::string bytes = read_file(object);
         bytes[bytes.size() / 2] ^= 1;
         write_file(object, bytes);
       },
       "length or digest mismatch of objects/" + patch["patch"]["sha256"].get<std::string>()},
      {"a signed patch that makes other bytes",
       [&] {
         // This patch applies to the same source and gives a file of the same length, but from
         // another seed. Its own digest and the signatures are right, so only applying it reveals
         // the fault.
         const std::string other = make_patch(big_, varied_bytes(changed_.size(), 8));
         write_file(repository_ / "objects" / sha256_hex(other), other);
         json entry = patch;
         entry["patch"] = size_and_digest(other);
         forge("", "stable", "delta.json", delta_document("r3", json::array({entry})));
       },
       "does not make objects/" + patch["target"]["sha256"].get<std::string>() + ": Patched file hash mismatch"},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> before = tree();
    c.spoil();
    const ProcessResult verify = publish("verify", {});
    EXPECT_EQ(verify.exit_code, 1) << c.name;
    EXPECT_TRUE(mentions(verify, c.report)) << c.name << ": " << verify.out;
    // The tree is emptied before it is written back, since forge() adds files that restoring the
    // earlier ones would leave behind.
    fs::remove_all(repository_);
    for (const auto& [path, bytes] : before) write_file(repository_ / path, bytes);
  }
}

}  // namespace
}  // namespace native_update::testing
