/*
 * Checks how a bridge component is verified against its signed policy and how the policy entry
 * approving the installed legacy release is picked. Each verification test builds a component,
 * signs its policy and writes it under a temporary root. One change is made at a chosen stage, and
 * the resulting error text is compared, with an empty text meaning acceptance. Source selection is
 * tested apart from signing: it gets a plain JSON object with a source list, and the directories
 * are rebuilt for each row. The trust root on disk decides which signatures count, so the
 * threshold tests replace it before verifying.
 */
#include "layered/bridge_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/repository.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::test_key;
using testing::write_file;

// Error texts are compared whole, so these constants hold the complete message and must change
// together with the wording in the verifier.
const std::string kDiffers = "Bridge component differs from publisher inventory";
const std::string kInvalid = "Invalid signed bridge policy";
const std::string kUnlisted = "Unlisted file in bridge component directory";
const std::string kUnsigned = "Signature threshold verification failed for targets";

// The version is replaced so that the beta and release candidate variants in SourceSelection
// differ from this manifest by their suffix alone.
json legacy_manifest() {
  json manifest = testing::release_document("legacy1", 5);
  manifest["version"] = "2.5.1";
  return manifest;
}

class BridgePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_installation(root_); }

  fs::path component_dir() const { return root_ / "versions" / "bridge1"; }

  // The component approving legacy1, with the bridge object, the signed
  // envelope and the written directory each open to one change.
  struct Changes {
    // Applied before signing, so the signature stays valid and a refusal comes from the content of
    // the bridge object itself.
    std::function<void(json&)> bridge{};
    // Keys handed to the signing helper. An empty list still gives an accepted policy, as the "as
    // published" row shows.
    std::vector<testing::TestKey> signers{};
    // Applied to the finished envelope. An edit to the signed part breaks the signature unless the
    // callback signs it again.
    std::function<void(json&)> policy{};
    // Applied last, to the files already on disk, so it can make them disagree with an inventory
    // that is correctly signed.
    std::function<void(const fs::path&)> directory{};
  };
  // Builds, signs, writes and verifies one component, and returns the error text, or an empty
  // string when verification succeeds. The order of the steps gives each member of Changes its
  // meaning, so moving a step changes what the rows test.
  std::string verify(const Changes& changes) {
    // Rows of one table share the same root. Without this removal, an extra.dll written by one row
    // would make the next row fail as unlisted.
    fs::remove_all(component_dir());
    testing::BridgeComponent component =
        testing::bridge_component("bridge1", json::array({testing::bridge_source(legacy_manifest(), "legacy251")}));
    json bridge = component.bridge();
    // Calling an empty std::function throws std::bad_function_call, so callbacks a row leaves out
    // are skipped.
    if (changes.bridge) changes.bridge(bridge);
    component.policy = testing::sign_bridge_policy(bridge, changes.signers);
    if (changes.policy) changes.policy(component.policy);
    component.write(component_dir());
    if (changes.directory) changes.directory(component_dir());
    return failure_of([&] {
      // The result must equal the bridge object after the row's edit, not the one first built. The
      // comparison is reached only if verification returns normally.
      EXPECT_EQ(verify_bridge_component(root_, component_dir()), bridge);
    });
  }

  // Must stay declared before root_, whose initialiser reads this directory's path; members are
  // initialised in declaration order.
  testing::TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
};

// The entries are identical, so the accepted row with 128 of them also shows that repeated sources
// are allowed and that the limit is on the count.
json many_sources(std::size_t count) {
  json sources = json::array();
  for (std::size_t i = 0; i < count; ++i) sources.push_back(testing::bridge_source(legacy_manifest(), "legacy251"));
  return sources;
}

// Drops the inventory entry of `path` (the file stays on disk).
std::function<void(json&)> unlist(const std::string& path) {
  // The path is captured by value because the returned function runs later, when the caller's
  // temporary string is gone.
  return [path](json& bridge) {
    json& files = bridge["files"];
    for (auto entry = files.begin(); entry != files.end(); ++entry) {
      if ((*entry)["path"] == path) {
        // Erasing invalidates the iterator, so the function returns at once instead of continuing
        // the loop. Only the first matching entry goes, and a path that is not listed leaves the
        // inventory unchanged.
        files.erase(entry);
        return;
      }
    }
  };
}

// Checks that the directory and the signed inventory agree in both directions: a listed file must
// exist with its signed size and digest, and a file found on disk must be listed. The one
// exception shown is runtime-integrity.json, which may be unlisted at the top of the component but
// not in a subdirectory. Empty directories are ignored.
TEST_F(BridgePolicyTest, ComponentInventory) {
  using Directory = std::function<void(const fs::path&)>;
  const auto add = [](const std::string& path, const std::string& bytes) -> Directory {
    // Copies path and bytes, since the callback is stored in the table and runs after add has
    // returned.
    return [=](const fs::path& dir) { write_file(dir / path, bytes); };
  };
  const auto remove = [](const std::string& path) -> Directory {
    return [=](const fs::path& dir) { fs::remove(dir / path); };
  };
  // The rows pin the edges of the accepted ranges. 128 sources pass while 0 and 129 are refused;
  // schema_version 2 passes while 1, 4 and an absent value are refused. For app.dat, "bridge1
  // dat@" has 12 characters, the same size as the original, so only its content can reveal the
  // change, whereas "bridge1 data!" has 13 and differs in size as well. The row that raises
  // files[6].size leaves the file alone and alters the signed side, so the inventory needs at
  // least seven entries.
  const struct {
    const char* name;
    Changes changes;
    // Empty when the component must be accepted.
    std::string error;
  } cases[] = {
      {"as published", {}, ""},
      {"runtime-integrity.json beside the listed files", {.directory = add("runtime-integrity.json", "{}")}, ""},
      {"an empty extra directory", {.directory = [](const fs::path& dir) { fs::create_directories(dir / "empty/deeper"); }}, ""},
      {"schema_version 2", {.bridge = [](json& b) { b["schema_version"] = 2; }}, ""},
      {"128 sources", {.bridge = [](json& b) { b["sources"] = many_sources(128); }}, ""},
      {"listed file missing", {.directory = remove("data/app.dat")}, kDiffers},
      {"one byte changed, same size", {.directory = add("data/app.dat", "bridge1 dat@")}, kDiffers},
      {"one byte more", {.directory = add("data/app.dat", "bridge1 data!")}, kDiffers},
      {"signed size one more", {.bridge = [](json& b) { b["files"][6]["size"] = b["files"][6]["size"].get<int>() + 1; }},
       kDiffers},
      {"listed twice", {.bridge = [](json& b) { b["files"].push_back(b["files"][0]); }}, kDiffers},
      {"extra file at the top", {.directory = add("extra.dll", "x")}, kUnlisted},
      {"extra file deep below", {.directory = add("data/sub/deeper/extra.dll", "x")}, kUnlisted},
      {"unlisted runtime-integrity.json below the top", {.directory = add("data/runtime-integrity.json", "{}")}, kUnlisted},
      {"launcher not listed", {.bridge = unlist("native-update/CorvelliumUpdater.exe")},
       "Bridge is missing a signed native component"},
      {"gui.exe not listed", {.bridge = unlist("gui.exe")}, "Bridge is missing a signed probe entrypoint"},
      {"CorvelliumCli.exe not listed", {.bridge = unlist("CorvelliumCli.exe")},
       "Bridge is missing a signed probe entrypoint"},
      {"path a number", {.bridge = [](json& b) { b["files"][0]["path"] = 7; }},
       "[json.exception.type_error.302] type must be string, but is number"},
      {"path leaving the directory", {.bridge = [](json& b) { b["files"][0]["path"] = "../x"; }}, "Unsafe Windows path"},
      {"schema_version 1", {.bridge = [](json& b) { b["schema_version"] = 1; }}, kInvalid},
      {"schema_version 4", {.bridge = [](json& b) { b["schema_version"] = 4; }}, kInvalid},
      {"schema_version absent", {.bridge = [](json& b) { b.erase("schema_version"); }}, kInvalid},
      {"kind release", {.bridge = [](json& b) { b["kind"] = "release"; }}, kInvalid},
      {"sources empty", {.bridge = [](json& b) { b["sources"] = json::array(); }}, kInvalid},
      {"129 sources", {.bridge = [](json& b) { b["sources"] = many_sources(129); }}, kInvalid},
      {"sources an object", {.bridge = [](json& b) { b["sources"] = json::object({{"a", 1}}); }}, kInvalid},
      {"unsigned", {.policy = [](json& p) { p["signatures"] = json::array(); }}, kUnsigned},
      {"signed by the root key", {.signers = {test_key("root-1")}}, kUnsigned},
      {"signed by another targets key", {.signers = {test_key("targets-2")}}, kUnsigned},
      {"changed after signing", {.policy = [](json& p) { p["signed"]["bridge"]["schema_version"] = 2; }}, kUnsigned},
      {"a root document", {.policy = [](json& p) { p["signed"]["_type"] = "root"; }}, "Unexpected metadata type"},
      {"no policy file", {.directory = remove("bridge-policy.json")},
       "Cannot read file bridge-policy.json: Windows error 2"},
  };
  // EXPECT_EQ does not stop the loop, so later rows still run, and the name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(verify(c.changes), c.error) << c.name;
}

// Shows that a policy with a long past expiry date is still accepted, so an installed component
// does not stop verifying as time passes.
TEST_F(BridgePolicyTest, PolicyExpiryIsNotTested) {
  EXPECT_EQ(verify({.bridge = {}, .signers = {}, .policy = [](json& p) {
                      p["signed"]["expires"] = "2001-01-01T00:00:00Z";
                      // Changing the date breaks the existing signature. Without signing again,
                      // the test would fail on the signature and say nothing about expiry.
                      p = testing::sign_envelope(p["signed"], {test_key("targets-1")});
                    }}),
            "");
}

TEST_F(BridgePolicyTest, PolicyNeedsTheTargetsThresholdOfTheTrustRoot) {
  // The 2 is the number of targets signatures required. The root, timestamp and snapshot roles
  // give no number.
  std::vector<testing::RoleKeys> roles = {{"root", {test_key("root-1")}},
                                          {"timestamp", {test_key("timestamp-1")}},
                                          {"snapshot", {test_key("snapshot-1")}},
                                          {"targets", {test_key("targets-1"), test_key("targets-2")}, 2}};
  // Replaces the trust root made by SetUp, and must happen before verify, which reads the keys and
  // threshold from the installation.
  write_file(root_ / "trust" / "root.json",
             serialise_json(testing::sign_envelope(testing::root_content(1, testing::kFarFuture, roles),
                                                   {test_key("root-1")})));
  // One valid signature is below the threshold of 2.
  EXPECT_EQ(verify({.signers = {test_key("targets-1")}}), kUnsigned);
  // Two signatures by the same key count as one, so this is also 1 of 2.
  EXPECT_EQ(verify({.signers = {test_key("targets-2"), test_key("targets-2")}}), kUnsigned);
  // Two different keys reach the threshold, and they need not sign in the order the role lists
  // them.
  EXPECT_EQ(verify({.signers = {test_key("targets-2"), test_key("targets-1")}}), "");
}

// The threshold counts distinct keys, not labels: listing one key twice in the role must not let
// its holder reach 2 alone.
TEST_F(BridgePolicyTest, OneKeyUnderTwoLabelsCountsOnce) {
  testing::TestKey again = test_key("targets-1");
  // The copy keeps the same key and changes only the label.
  again.label = "targets-1-again";
  std::vector<testing::RoleKeys> roles = {{"root", {test_key("root-1")}},
                                          {"timestamp", {test_key("timestamp-1")}},
                                          {"snapshot", {test_key("snapshot-1")}},
                                          {"targets", {test_key("targets-1"), again}, 2}};
  write_file(root_ / "trust" / "root.json",
             serialise_json(testing::sign_envelope(testing::root_content(1, testing::kFarFuture, roles),
                                                   {test_key("root-1")})));
  EXPECT_EQ(verify({.signers = {test_key("targets-1"), again}}), kUnsigned);

  // Relies on targets being the last role in the list; its threshold stays at 2. With two
  // different keys the same setup succeeds, so the refusal above was due to the repeated key.
  roles.back().keys = {test_key("targets-1"), test_key("targets-2")};
  write_file(root_ / "trust" / "root.json",
             serialise_json(testing::sign_envelope(testing::root_content(1, testing::kFarFuture, roles),
                                                   {test_key("root-1")})));
  EXPECT_EQ(verify({.signers = {test_key("targets-1"), test_key("targets-2")}}), "");
}

TEST_F(BridgePolicyTest, LinkInComponentDirectoryIsRefused) {
  bool linked = true;
  // The link leads to the component's own data directory, so it is refused for being a link and
  // not for where it points.
  const std::string error = verify({.directory = [&](const fs::path& dir) {
    linked = testing::make_directory_link(dir / "data", dir / "link");
  }});
  // The link is made inside verify, so whether the system allowed it is known only afterwards. If
  // it did not, the error is ignored and the test is skipped.
  if (!linked) GTEST_SKIP() << testing::kNoDirectoryLinks;
  EXPECT_EQ(error, "Reparse point in installation path");
}

// A source entry for `manifest` with the given track and schema.
json source(const json& manifest, const json& track = "legacy251", const json& schema = 17) {
  json entry = {{"manifest", manifest}, {"track", track}};
  // A null schema leaves the member out altogether, which is how the "schema missing" row is
  // built.
  if (!schema.is_null()) entry["schema"] = schema;
  return entry;
}

// Calls select_bridge_source directly with an unsigned object, so the rows cover matching by
// identity, the compatibility checks and the optional check of legacy files, but no signatures.
TEST_F(BridgePolicyTest, SourceSelection) {
  const json legacy = legacy_manifest();
  // Stands for the legacy release recorded as installed, and is used by the rows that give no
  // identity of their own.
  const json identity = release_identity(legacy);
  json other = testing::release_document("legacy9", 4);
  json renamed = legacy;
  // Differs from the legacy manifest only in release_id, which is enough for a full manifest to be
  // refused against the identity in its entry.
  renamed["release_id"] = "legacy2";
  // Used as the manifest of an entry that has only the identity inline; the full manifest is then
  // read from manifest_path inside the component directory.
  const json identity_only = release_identity(legacy);
  json beta = legacy;
  beta["version"] = "2.5.1-beta.3";
  json release_candidate = legacy;
  release_candidate["version"] = "2.5.1-rc.1";
  json wrong_digest = legacy;
  // Has the form of a SHA-256 digest but does not match gui.exe, so the files on disk are intact
  // and the manifest is what disagrees.
  wrong_digest["files"][0]["sha256"] = std::string(64, 'a');

  using Directory = std::function<void(const fs::path& root)>;
  const Directory legacy_files = [](const fs::path& root) {
    testing::write_files(root / "versions" / "legacy1", testing::application_files("legacy1"));
  };
  const struct {
    const char* name;
    json sources;
    Directory directory;
    // When true, the files of the installed legacy release are compared with the manifest. When
    // false they are not needed: the "legacy files not verified" row passes without writing any.
    bool verify_files;
    std::string error;
    // Also tells which entry was chosen. With two matches, the first carries 16 and the second 17,
    // so a result of 16 proves that the first one wins.
    json schema;               // of the selected entry
    json installed = nullptr;  // the installed legacy identity when not legacy1's
  } cases[] = {
      {"the matching entry", json::array({source(other), source(legacy)}), legacy_files, true, "", 17},
      {"two matches: the first", json::array({source(legacy, "current", 16), source(legacy)}), {}, false, "", 16},
      {"no match", json::array({source(other)}), {}, false,
       "This source release is not approved for automatic bridging: legacy1", nullptr},
      {"identity only, full manifest in the component",
       json::array({json{{"manifest", identity_only}, {"manifest_path", "sources/legacy1.json"}, {"track", "legacy251"}, {"schema", 17}}}),
       [&](const fs::path& root) { write_file(root / "versions/bridge1/sources/legacy1.json", serialise_json(legacy)); },
       false, "", 17},
      {"full manifest of another release",
       json::array({json{{"manifest", identity_only}, {"manifest_path", "sources/legacy1.json"}, {"track", "legacy251"}, {"schema", 17}}}),
       [&](const fs::path& root) { write_file(root / "versions/bridge1/sources/legacy1.json", serialise_json(renamed)); },
       false, "Signed source inventory identity mismatch", nullptr},
      {"track stable", json::array({source(legacy, "stable")}), {}, false,
       "Unsupported bridge source compatibility\nTrack \"stable\" is not a known track (known: legacy251, current)", nullptr},
      {"track a number", json::array({source(legacy, 251)}), {}, false,
       "Unsupported bridge source compatibility\nTrack 251 is not a known track (known: legacy251, current)", nullptr},
      {"schema missing", json::array({source(legacy, "legacy251", nullptr)}), {}, false, "Unsupported bridge source compatibility",
       nullptr},
      {"schema -1", json::array({source(legacy, "legacy251", -1)}), {}, false, "Unsupported bridge source compatibility", nullptr},
      {"schema 0", json::array({source(legacy, "current", 0)}), {}, false, "", 0},
      {"legacy beta validated as its release", json::array({source(beta)}), {}, false, "", 17, release_identity(beta)},
      {"release candidate", json::array({source(release_candidate)}), {}, false, "Invalid application version", nullptr,
       release_identity(release_candidate)},
      {"manifest for another platform",
       json::array({source([&] { json m = legacy; m["platform"] = "windows7-x64"; return m; }())}), {}, false,
       "Release platform/channel/schema mismatch", nullptr},
      {"legacy files not verified", json::array({source(legacy)}), {}, false, "", 17},
      {"legacy file missing", json::array({source(legacy)}), [&](const fs::path& root) {
         // Starts from a complete set of files, so the one removed is the only difference and the
         // error names it.
         legacy_files(root);
         fs::remove(root / "versions/legacy1/data/app.dat");
       },
       true, "Original application differs from signed source inventory: data/app.dat", nullptr},
      {"legacy file changed by one byte", json::array({source(legacy)}), [&](const fs::path& root) {
         legacy_files(root);
         // The last letter changes from e to f and the length stays the same, so the size alone
         // cannot show the difference.
         write_file(root / "versions/legacy1/native-update/Corvellium.exe", "legacy1 Corvellium.exf");
       },
       true, "Original application differs from signed source inventory: native-update/Corvellium.exe", nullptr},
      {"manifest digest differs from the file", json::array({source(wrong_digest)}), legacy_files, true,
       "Original application differs from signed source inventory: gui.exe", nullptr},
  };
  for (const auto& c : cases) {
    // Rows share root_, so legacy files or a source manifest left by an earlier row would
    // otherwise change the outcome of a later one.
    fs::remove_all(root_ / "versions");
    // Created before the row's callback, and also for rows that put nothing in it.
    fs::create_directories(component_dir());
    if (c.directory) c.directory(root_);
    json selected;
    const json bridge = {{"sources", c.sources}};
    const json& installed = c.installed.is_null() ? identity : c.installed;
    EXPECT_EQ(failure_of([&] { selected = select_bridge_source(root_, component_dir(), bridge, installed, c.verify_files); }),
              c.error)
        << c.name;
    // After a failure nothing was assigned to selected, so the schema is compared only for rows
    // that must succeed.
    if (c.error.empty()) {
      EXPECT_EQ(selected["schema"], c.schema) << c.name;
    }
  }
}

}  // namespace
}  // namespace native_update
