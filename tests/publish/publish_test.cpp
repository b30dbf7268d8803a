/*
 * Tests the publisher program from the outside: what it writes must be accepted by the client's
 * own code, and what the client would refuse must stop a command before it changes the repository.
 * Most tests run a command through the fixture, look for a text in its output and compare
 * directory trees from before and after. Damage that the program would not cause is written
 * straight into the repository, through forge(), resign() or plain file writes, and verify then
 * has to report it. Several tables of cases share one repository and restore it between rows.
 */
#include <gtest/gtest.h>

#include "engine/layered_selection.h"
#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "layered/bridge_policy.h"
#include "layered/release_hashes.h"
#include "publish/publish_fixture.h"
#include "publishing/repository_documents.h"
#include "signing/release_manifest.h"
#include "signing/trusted_chain.h"
#include "support/failure.h"

namespace native_update::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Takes its own copy to sort, because the manifest lists files by path and the comparison is
// sensitive to order. Callers may pass the files as they come.
json sorted_entries(ReleaseFiles files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return file_entries(files);
}

// Publishes two releases with one file in common, then checks the served manifest, a full
// download, the number of stored objects, verify and the key files.
TEST_F(PublishTest, PublishedReleasesAreAcceptedByTheClient) {
  const ReleaseFiles shared = {{"data/common.dat", "the same bytes in both releases"}};
  release("r2", 2, shared);
  release("r3", 3, shared);

  const json manifest = client_target("stable", TargetMode::release);
  EXPECT_NO_THROW(validate_release_manifest(manifest, "windows-x64", "stable", installation_ / "versions"));
  EXPECT_EQ(manifest["release_id"], "r3");
  ReleaseFiles expected = application_files("r3");
  expected.insert(expected.end(), shared.begin(), shared.end());
  EXPECT_EQ(manifest["files"], sorted_entries(expected));

  // The client downloads and checks every object; the shared one is stored once.
  InstallationContext context = client();
  EXPECT_EQ(download_release(context)["state"], "ready");
  std::size_t objects = 0;
  for (const auto& [path, bytes] : tree()) objects += path.rfind("objects/", 0) == 0 ? 1 : 0;
  // The application files differ between the two releases, so each adds its own objects, and the
  // common file adds one for both. application_files("r") is used only for its size.
  EXPECT_EQ(objects, 2 * application_files("r").size() + 1);

  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  for (const auto& entry : fs::directory_iterator(keys_)) {
    // Owner read and write must be the only permissions, and a key file is the bare 32-byte seed.
    // A file of another kind in this directory would fail the test as well.
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    EXPECT_EQ(fs::file_size(entry), 32u) << entry.path();
    // The output of verify must not hold the public part of an online key in hexadecimal.
    EXPECT_EQ(verify.out.find(key(entry.path().filename().string()).public_hex()), std::string::npos);
  }
}

// One way to damage a published repository. The rows are built before a fixture exists, so `apply`
// is handed the repository and a key lookup instead of capturing them. The client's refusal is
// compared as a whole text, verify's report only has to occur in the output.
struct Tampering {
  const char* name;
  std::function<void(const fs::path& repository, const std::function<SigningKey(const std::string&)>& key)> apply;
  const char* client_refusal;
  const char* verify_report;
};

class TamperedRepository : public PublishTest, public ::testing::WithParamInterface<Tampering> {};

// Lets both the client and a verify state see r3 before the damage is done, then expects both to
// refuse. The order matters for the rollback case, which can be noticed only by someone who
// remembers a newer snapshot.
TEST_P(TamperedRepository, IsRefusedByVerifyAndTheClient) {
  release("r2", 2);
  release("r3", 3);
  client_target("stable", TargetMode::release);  // the client has seen r3
  const std::string state = (directory_.path() / "verify-state").string();
  // The state directory is verify's memory between the two runs, as the installation is the
  // client's.
  ASSERT_EQ(publish("verify", {"--state", state}).exit_code, 0);

  // key() is a protected member of the fixture, so the row gets it wrapped in a lambda.
  GetParam().apply(repository_, [this](const std::string& file) { return key(file); });
  // The server still holds the undamaged copy from the client's first read.
  serve();
  InstallationContext context = client();
  EXPECT_EQ(failure_of([&] { download_release(context); }), GetParam().client_refusal);
  const ProcessResult verify = publish("verify", {"--state", state});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_TRUE(mentions(verify, GetParam().verify_report)) << verify.out;
}

// Changes a timestamp and signs it again with the first timestamp key. The version goes up by one,
// so that the client does not refuse the document as an old one before it looks at the change.
// `change` runs after that and sees the raised version.
void resign(const fs::path& repository, const std::function<SigningKey(const std::string&)>& key,
            const std::function<void(json&)>& change, const std::string& metadata = "metadata/stable") {
  const fs::path path = repository / metadata / "timestamp.json";
  json content = read_json_file(path)["signed"];
  content["version"] = content["version"].get<std::uint64_t>() + 1;
  change(content);
  write_file(path, signed_bytes(content, {key("timestamp-1.key")}));
}

INSTANTIATE_TEST_SUITE_P(
    Publish, TamperedRepository,
    ::testing::Values(
        Tampering{"ObjectByteChanged",
                  [](const fs::path& repository, const auto&) {
                    // Objects are found by the digest of their content, and "r3 gui" is the
                    // content of one application file of r3. Flipping one bit keeps the length, so
                    // it is the digest that gives the change away.
                    const std::string digest = sha256_hex("r3 gui");
                    std::string bytes = read_file(repository / "objects" / digest);
                    bytes[0] ^= 1;
                    write_file(repository / "objects" / digest, bytes);
                  },
                  "Downloaded file hash mismatch; candidate not installed", "digest mismatch of objects/"},
        Tampering{"StaleTimestamp",
                  [](const fs::path& repository, const auto& key) {
                    // The signature is valid and the version is new, so the date alone is left as
                    // a reason to refuse.
                    resign(repository, key, [](json& content) { content["expires"] = "2001-01-01T00:00:00Z"; });
                  },
                  "Signed metadata expired; check the clock and update service",
                  "Signed metadata expired; check the clock and update service"},
        Tampering{"SnapshotRolledBack",
                  [](const fs::path& repository, const auto& key) {
                    // The older snapshot is genuine and correctly described. What is wrong is that
                    // its version 2 lies below the one seen with r3, which is why a correctly
                    // signed timestamp naming it still has to be refused.
                    const std::string older = read_file(repository / "metadata/stable/2.snapshot.json");
                    resign(repository, key, [&](json& content) {
                      content["meta"]["snapshot.json"] = versioned_description(older, 2);
                    });
                  },
                  "Metadata rollback rejected: snapshot", "Metadata rollback rejected: snapshot"}),
    [](const auto& info) { return std::string(info.param.name); });

// One release that must be refused: files added to the application's own, the id and sequence to
// publish under, and an optional change to the key directory. An empty `prepare` leaves the keys
// alone.
struct BadInput {
  const char* name;
  ReleaseFiles extra;
  std::string release_id;
  std::uint64_t sequence;
  std::function<void(const fs::path& keys)> prepare;
  const char* refusal;
};

// Starts from one published release, r2 with sequence 2, which the rows about sequences and ids
// are measured against. The repository must be byte for byte the same after each refusal.
TEST_F(PublishTest, BadInputIsRefusedAndChangesNothing) {
  release("r2", 2);
  // The two rows with Data/ rely on data/app.dat being among the application files. Data/App.dat
  // is the same path once letter case is ignored, while Data/Other.dat is a different file whose
  // directory has a second spelling.
  const std::vector<BadInput> rows = {
      {"reserved name", {{"aux.txt", "x"}}, "r3", 3, {}, "Reserved Windows path: aux.txt"},
      {"case collision", {{"Data/App.dat", "x"}}, "r3", 3, {}, "Duplicate/colliding release paths: data/app.dat"},
      {"one directory in two cases", {{"Data/Other.dat", "x"}}, "r3", 3, {},
       "Release directories differ only in letter case: data/app.dat"},
      {"sequence not above", {}, "r3", 2, {}, "Sequence 2 is not above the channel's last one, 2"},
      {"release id reused", {{"more.dat", "x"}}, "r2", 3, {}, "Release id already published with other content: r2"},
      {"release id in other letter case", {}, "R2", 3, {}, "Release id differs only in letter case from the published r2: R2"},
      {"key readable by others", {}, "r3", 3,
       [](const fs::path& keys) { fs::permissions(keys / "timestamp-1.key", fs::perms::group_read, fs::perm_options::add); },
       "Key file must be readable by its owner only (0600)"},
      {"key of the wrong length", {}, "r3", 3,
       [](const fs::path& keys) { fs::resize_file(keys / "snapshot-1.key", 31); }, "Key file must hold exactly 32 bytes"},
  };
  for (const BadInput& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path saved = directory_.path() / "saved-keys";
    // Saved for each row, because `prepare` may change permissions or cut a key short.
    fs::copy(keys_, saved, fs::copy_options::recursive);
    if (row.prepare) row.prepare(keys_);
    const auto before = tree();
    const fs::path from = directory_.path() / "bad" / row.name;
    // For the reused id r2 this writes the same application files as the published release, so
    // more.dat is what makes the content differ.
    write_files(from, application_files(row.release_id));
    write_files(from, row.extra);
    const ProcessResult result =
        publish("release", {"--channel", "stable", "--from", from.string(), "--release-id", row.release_id,
                            "--version", "2.5.9", "--sequence", std::to_string(row.sequence), "--data-epoch", "e1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(mentions(result, row.refusal)) << result.err;
    EXPECT_TRUE(tree() == before);
    // The copy is moved back, not copied, so that `saved` is free again for the next row.
    fs::remove_all(keys_);
    fs::rename(saved, keys_);
  }
}

// Command lines with a wrong channel, track or lifetime must be refused with the exact name and
// leave no file anywhere in the test directory.
TEST_F(PublishTest, CommandLinesNamingWhatTheRepositoryLacksWriteNothing) {
  release("r2", 2);
  const fs::path from = directory_.path() / "from" / "r3";
  write_files(from, application_files("r3"));
  // Builds a complete command line that is right in everything but the channel. The rows are run
  // directly and not through publish(), since some of them work on a repository other than the
  // fixture's.
  const auto on_channel = [&](const std::string& channel) {
    return std::vector<std::string>{"release", repository_.string(), "--keys", keys_.string(), "--channel", channel,
                                    "--from", from.string(), "--release-id", "r3", "--version", "2.5.3",
                                    "--sequence", "3", "--data-epoch", "e1"};
  };
  // Never created. The init rows must be refused before they make this directory or the key
  // directory named after it.
  const std::string fresh = (directory_.path() / "fresh").string();
  const std::string root_expiry = read("publisher/roots/1.root.json")["signed"]["expires"];
  // A refusal that ends in a line break also fixes where its line ends. The longest duration would
  // overflow if it were simply multiplied out: 999999999999999999 days are about 8.6e22 seconds,
  // while a signed 64-bit number ends near 9.2e18. The 400d row depends on the root made by init
  // expiring sooner than that.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string refusal;
  } rows[] = {
      {"a channel outside the repository", on_channel("../../outside"), "Unknown channel: ../../outside\n"},
      {"an empty channel", on_channel(""), "Unknown channel: \"\"\n"},
      {"a typo", on_channel("stabel"), "Unknown channel: stabel\nKnown: beta, stable, win7\n"},
      {"a catalog channel",
       {"catalog", repository_.string(), "--keys", keys_.string(), "--track", "legacy251", "--channel", "betta"},
       "Unknown channel: betta\n"},
      {"a track in another case",
       {"catalog", repository_.string(), "--keys", keys_.string(), "--track", "Current", "--channel", "beta"},
       "Unknown track: Current\nKnown: legacy251, current\n"},
      {"a channel installations never read",
       {"init", fresh, "--keys", fresh + "-keys", "--channels", "stable,nightly"},
       "Unknown channel: nightly\nKnown: stable, beta, win7\n"},
      {"a channel twice", {"init", fresh, "--keys", fresh + "-keys", "--channels", "stable,stable"},
       "Channel given twice: stable"},
      {"a root that has expired already", {"init", fresh, "--keys", fresh + "-keys", "--expires", "0d"},
       "Lifetime must be above zero: 0d"},
      {"a timestamp that has expired already", {"refresh", repository_.string(), "--keys", keys_.string(),
                                                "--expires", "0d"},
       "Lifetime must be above zero: 0d"},
      {"a timestamp outliving the root",
       {"refresh", repository_.string(), "--keys", keys_.string(), "--expires", "400d"},
       "Lifetime 400d ends after the root expires at " + root_expiry + "\n"},
      {"a duration past any expiry", {"rotate-root", repository_.string(), "--keys", keys_.string(), "--expires",
                                      "999999999999999999d"},
       "Duration too long: 999999999999999999d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Covers the whole test directory, not just the repository. Below repo/metadata the channel
    // ../../outside would lead to a directory beside repo, and the init rows would write there
    // too.
    const auto before = tree(directory_.path());
    const ProcessResult result = run_program(publisher_program(), row.arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(mentions(result, row.refusal)) << result.err;
    EXPECT_TRUE(tree(directory_.path()) == before);
  }
}

// Separates two kinds of failure by exit code: a command line that cannot be read gives 2 with the
// usage on standard error, while the refusals in the other tests give 1. Help and version give 0
// on standard output.
TEST_F(PublishTest, HelpVersionAndCommandLinesItCannotRead) {
  const std::string repo = repository_.string();
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
    const char* out;  // how standard output starts
    const char* err;  // how standard error starts
  } rows[] = {
      {{"--help"}, 0, "usage: corvellium-publish COMMAND ...\n  init REPO", ""},
      {{"release", "--help"}, 0, "usage: corvellium-publish release REPO --keys DIR --channel C", ""},
      {{"keys", repo, "--help"}, 0, "usage: corvellium-publish keys REPO", ""},
      {{"--version"}, 0, "corvellium-publish ", ""},
      {{}, 2, "", "usage: corvellium-publish COMMAND ...\n"},
      {{"frobnicate"}, 2, "", "corvellium-publish: unknown command: frobnicate\nusage: corvellium-publish COMMAND"},
      {{"refresh", repo, "--frobnicate"}, 2, "",
       "corvellium-publish refresh: Unknown option --frobnicate\nusage: corvellium-publish refresh REPO --keys DIR"},
      {{"refresh", repo}, 2, "", "corvellium-publish refresh: Missing option --keys\nusage: corvellium-publish refresh"},
      {{"verify", repo, "--state"}, 2, "", "corvellium-publish verify: Missing value for --state\nusage:"},
  };
  for (const auto& row : rows) {
    // front() and back() need at least one argument, so the row without arguments gets a name of
    // its own.
    SCOPED_TRACE(row.arguments.empty() ? "no arguments" : row.arguments.front() + " " + row.arguments.back());
    const ProcessResult result = run_program(publisher_program(), row.arguments);
    EXPECT_EQ(result.exit_code, row.exit_code);
    // rfind with position 0 finds the text only at the very start. An empty text is found there in
    // whatever was printed, which is why the two checks below ask for an empty stream when the row
    // gives an empty text.
    EXPECT_EQ(result.out.rfind(row.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err.rfind(row.err, 0), 0u) << result.err;
    if (*row.out == '\0') {
      EXPECT_EQ(result.out, "");
    }
    if (*row.err == '\0') {
      EXPECT_EQ(result.err, "");
    }
  }
}

// Follows each printed key line to its file and works the id out again from the seed in it, so a
// line that names the wrong file fails. The second half looks at the same listing after a
// rotation.
TEST_F(PublishTest, InitAndKeysNameEachKeyWithItsRoleAndFile) {
  const fs::path other = directory_.path() / "other";
  // A root threshold of 2 needs two root keys. With one key each for targets, snapshot and
  // timestamp that makes the five lines counted below.
  const ProcessResult init = run_program(
      publisher_program(), {"init", other.string(), "--keys", (other.string() + "-keys"), "--threshold", "root=2"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const json roles = read_json_file(other / "publisher/roots/1.root.json")["signed"]["roles"];
  std::size_t printed = 0;
  for (const auto& [role, entry] : roles.items()) {
    for (const json& id : entry["keyids"]) {
      const std::string key_id = id;
      // A line has the form ROLE key ID: FILE after two spaces. The search includes role and id,
      // so a key printed under another role is not found.
      const auto at = init.out.find("  " + role + " key " + key_id + ": ");
      ASSERT_NE(at, std::string::npos) << init.out;
      const std::string line = init.out.substr(at, init.out.find('\n', at) - at);
      // The path is what follows the last colon and space on the line.
      const fs::path file = line.substr(line.rfind(": ") + 2);
      EXPECT_EQ(standard_key_id(key_from_seed(read_file(file), "").public_key), key_id) << line;
      ++printed;
    }
  }
  EXPECT_EQ(printed, 5u);

  // keys lists the same, and says which file the root no longer lists.
  const std::string removed = read("publisher/roots/1.root.json")["signed"]["roles"]["timestamp"]["keyids"][0];
  // The rotation drops the first timestamp key from the root but leaves its file on disk, so the
  // listing has to show timestamp-1.key as not in the root and timestamp-2.key as the one in use.
  ASSERT_EQ(publish("rotate-root", {"--add-key", "timestamp", "--remove-key", removed}).exit_code, 0);
  const ProcessResult keys = publish("keys", {});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  EXPECT_TRUE(mentions(keys, "Keys of root version 2:\nroot (threshold 1):\n  " +
                                 read("publisher/roots/2.root.json")["signed"]["roles"]["root"]["keyids"][0]
                                     .get<std::string>() +
                                 ": " + (root_keys_ / "root-1.key").string() + "\n"))
      << keys.out;
  EXPECT_TRUE(mentions(keys, "not in the root: " + removed + ": " + (keys_ / "timestamp-1.key").string() + "\n"))
      << keys.out;
  EXPECT_TRUE(mentions(keys, ": " + (keys_ / "timestamp-2.key").string() + "\n")) << keys.out;
}

// Both limits must be noticed from the directory listing and the file sizes alone, before contents
// are read and before the repository is touched.
TEST_F(PublishTest, OversizedReleaseDirectoriesAreRefusedBeforeReading) {
  const fs::path many = directory_.path() / "many";
  write_files(many, application_files("r2"));
  // These 20,000 files come on top of the application's own, which takes the release over the
  // permitted count. A release of exactly 20,000 files in all is accepted in the test of the
  // document limit below.
  for (int i = 0; i < 20000; ++i) write_file(many / "data" / (std::to_string(i) + ".dat"), "");
  const fs::path big = directory_.path() / "big";
  write_files(big, application_files("r2"));
  write_file(big / "big.bin", "");
  // The size is 16 GiB, 16 times 1,073,741,824 bytes, and the application files are added to that.
  fs::resize_file(big / "big.bin", 17179869184ull);  // sparse: never read

  const auto before = tree();
  for (const auto& [from, refusal] : {std::pair{many, "Invalid release file count"},
                                     std::pair{big, "Release exceeds size limit: big.bin"}}) {
    const ProcessResult result =
        publish("release", {"--channel", "stable", "--from", from.string(), "--release-id", "r2", "--version",
                            "2.5.2", "--sequence", "2", "--data-epoch", "e1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(mentions(result, refusal)) << result.err;
  }
  EXPECT_TRUE(tree() == before);
}

// Follows one layered release through three commands: release puts it into the catalog of its
// track and channel, catalog --add offers it in a second catalog, and catalog --withdraw marks it
// in the first.
TEST_F(PublishTest, LayeredReleasesAreServedInTheirTrackCatalogs) {
  // Needed first: layered releases are refused until classic beta holds a bridge entry.
  publish_bridge("bridge-1", 1);
  const fs::path compatibility = directory_.path() / "compatibility.json";
  // The release built here serves only as a source for a valid compatibility block; the published
  // release gets its files and id from the next line.
  write_json_file(compatibility, layered_release("r2", 2, "stable", "legacy251")["compatibility"]);
  release("r2", 2, {}, {"--compatibility", compatibility.string()});
  ASSERT_EQ(publish("catalog", {"--track", "current", "--channel", "beta", "--add", "r2"}).exit_code, 0);
  ASSERT_EQ(publish("catalog", {"--track", "legacy251", "--channel", "stable", "--withdraw", "r2"}).exit_code, 0);

  const json stable = client_target("stable", TargetMode::catalog, "v2/legacy251/");
  EXPECT_EQ(stable["track"], "legacy251");
  ASSERT_EQ(stable["candidates"].size(), 1u);
  // Withdrawing keeps the entry in the catalog and sets a flag on it, hence one candidate above
  // and not none.
  EXPECT_EQ(stable["candidates"][0]["withdrawn"], true);
  const json beta = client_target("beta", TargetMode::catalog, "v2/current/");
  // The record was released on stable. In the beta catalog its channel has to read beta, while the
  // compatibility block is carried over unchanged.
  EXPECT_EQ(beta["candidates"][0]["channel"], "beta");
  EXPECT_EQ(beta["candidates"][0]["compatibility"], read_json_file(compatibility));
  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

// Signs a component, checks it with the client's function against the installation, then publishes
// it and reads the entry back as the client sees it.
TEST_F(PublishTest, BridgeComponentsPassTheClientsComponentCheck) {
  const fs::path component = directory_.path() / "bridge-7";
  write_files(component, application_files("bridge-7"));
  const fs::path source = directory_.path() / "legacy.json";
  write_json_file(source, release_document("r1", 1));
  const ProcessResult signing =
      run_program(publisher_program(), {"bridge-policy", component.string(), "--repo", repository_.string(), "--keys",
                                        keys_.string(), "--source", source.string() + ":legacy251:17"});
  ASSERT_EQ(signing.exit_code, 0) << signing.err;
  // Called for its effect: it creates the installation with the root that the component check
  // relies on.
  client();
  const json bridge = verify_bridge_component(installation_, component);
  // The policy holds the complete manifest of the approved release, not merely its id.
  EXPECT_EQ(bridge["sources"][0]["manifest"], release_document("r1", 1));

  const fs::path replaced = directory_.path() / "source-releases.json";
  // The file for --source-releases is a list of identities, a shorter form of the manifest used
  // for signing. The entry must carry that list unchanged.
  write_json_file(replaced, json::array({release_identity(release_document("r1", 1))}));
  const ProcessResult published =
      publish("release", {"--channel", "beta", "--from", component.string(), "--release-id", "bridge-7", "--version",
                          "2.6.0", "--sequence", "7", "--data-epoch", "e1", "--kind", "updater_bridge",
                          "--source-releases", replaced.string()});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  const json entry = client_target("beta", TargetMode::release);
  EXPECT_EQ(entry["kind"], "updater_bridge");
  EXPECT_EQ(entry["source_releases"], read_json_file(replaced));
}

// An installation that trusts the first root has to follow a rotation, a refresh and a further
// release without being set up again.
TEST_F(PublishTest, RotatedRootAndRefreshedTimestampAreFollowedByTheClient) {
  release("r2", 2);
  // Gives the client its first trusted state, so that what follows is an update and not a first
  // contact.
  client_target("stable", TargetMode::release);
  const json old_root = read("publisher/roots/1.root.json")["signed"]["roles"];
  const ProcessResult rotation =
      publish("rotate-root", {"--add-key", "root", "--remove-key", old_root["root"]["keyids"][0],
                              "--add-key", "timestamp", "--remove-key", old_root["timestamp"]["keyids"][0]});
  ASSERT_EQ(rotation.exit_code, 0) << rotation.err;
  // The warning about bridge policies belongs to a change of the targets keys. Here only root and
  // timestamp keys change, so it must not appear.
  EXPECT_FALSE(mentions(rotation, "bridge policies")) << rotation.err;
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
  // Compares the root that the client stored for the channel with the one the publisher made,
  // which shows that the client moved to version 2 and did not just keep accepting the old one.
  EXPECT_EQ(read_json_file(installation_ / "state/native-metadata/stable/root.json"), read("publisher/roots/2.root.json"));

  const std::uint64_t before = read("metadata/stable/timestamp.json")["signed"]["version"];
  ASSERT_EQ(publish("refresh", {"--expires", "1d"}).exit_code, 0);
  // A refresh signs exactly one new timestamp, so the version grows by one.
  EXPECT_EQ(read("metadata/stable/timestamp.json")["signed"]["version"], before + 1);
  release("r3", 3);
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r3");

  // Without the new timestamp key nothing can be signed, and nothing changes.
  fs::remove(keys_ / "timestamp-2.key");
  // timestamp-1.key is still in the directory, but root version 2 does not list it. A key file
  // that merely has the right role in its name is no replacement for the one removed.
  const auto unchanged = tree();
  const ProcessResult refused = publish("refresh", {});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(mentions(refused, "Not enough signing keys for timestamp")) << refused.err;
  EXPECT_TRUE(tree() == unchanged);
}

// A compatibility file for a release of `track` that legacy251 installations
// with database schema 17 may take; `edit` changes it.
fs::path write_compatibility(const fs::path& path, const std::string& track,
                             const std::function<void(json&)>& edit = {}) {
  json compatibility = layered_release("x", 1, "stable", track)["compatibility"];
  compatibility["source_tracks"] = {"legacy251"};
  // Runs last, so that a test can erase or replace whatever was filled in above, source_tracks
  // included.
  if (edit) edit(compatibility);
  write_json_file(path, compatibility);
  return path;
}

// Each refusal has a fixed first line and may be followed by a line that says which file, key or
// directory is meant. The rows check both, together with the break between them.
TEST_F(PublishTest, RefusalsNameTheirSubjectOnTheLineAfterTheirText) {
  publish_bridge("bridge-1", 1);
  const fs::path no_cli = directory_.path() / "no-cli";
  // The second program exists but lies in bin/, so the release has to be refused for its place and
  // the missing name has to be given.
  write_files(no_cli, {{"gui.exe", "gui"}, {"bin/CorvelliumCli.exe", "not at the top"}});
  const fs::path notes = directory_.path() / "notes.txt";
  write_file(notes, "notes");
  const fs::path r3 = directory_.path() / "from" / "r3";
  write_files(r3, application_files("r3"));
  const std::string no_source_tracks =
      write_compatibility(directory_.path() / "no-source-tracks.json", "legacy251", [](json& c) {
        c.erase("source_tracks");
      }).string();
  const std::string missing_keys = (directory_.path() / "nokeys").string();
  const std::string repo = repository_.string(), keys = keys_.string();
  // Completes a release command for r3 from a given directory. Only that directory and the options
  // at the end differ between rows.
  const auto release_from = [&](const fs::path& from, std::vector<std::string> more) {
    std::vector<std::string> arguments = {"release", repo, "--keys", keys, "--channel", "stable", "--from",
                                          from.string(), "--release-id", "r3", "--version", "2.5.3", "--sequence",
                                          "3", "--data-epoch", "e1"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  // The rows carry their own --keys option, because one of them has to name a directory that does
  // not exist; publish() would add the fixture's.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string text;  // the refusal's first line and what follows it
  } rows[] = {
      {"entry points not at the top", release_from(no_cli, {}),
       "Release is missing application entrypoints\nMissing at the top of the release directory: CorvelliumCli.exe\n"},
      {"a file for a release directory", release_from(notes, {}),
       "Release directory is a file: " + notes.string() + "\n"},
      {"a compatibility without source_tracks", release_from(r3, {"--compatibility", no_source_tracks}),
       "Invalid compatibility policy: r3\ncompatibility.source_tracks is missing"},
      {"no key directory", {"refresh", repo, "--keys", missing_keys},
       "Not enough signing keys for targets: 0 of 1 in " + missing_keys + "\nThe key directory " + missing_keys +
           " does not exist\n"},
      {"a key id the root does not list", {"rotate-root", repo, "--keys", keys, "--remove-key", "root-1"},
       "Key not in the root: root-1\nThe key ids of root version 1 and their files: corvellium-publish keys " +
           repository_.string() + " --keys " + keys_.string() + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = run_program(publisher_program(), row.arguments);
    EXPECT_EQ(result.exit_code, 1);
    // The command's name is part of the expected text, so the refusal has to follow it at once,
    // with nothing printed in between.
    EXPECT_TRUE(mentions(result, "corvellium-publish " + row.arguments[0] + ": " + row.text)) << result.err;
  }
}

// Takes each fault twice. First the publisher is asked to create it and must refuse without
// writing; then the same fault is signed into a catalog by hand, and verify must report it with
// the same text.
TEST_F(PublishTest, CatalogsTheClientRefusesAreNeitherSignedNorVerified) {
  publish_bridge("bridge-1", 1);
  release("r2", 2, {}, {"--compatibility", write_compatibility(directory_.path() / "legacy.json", "legacy251").string()});
  // r2 and c2 both have sequence 2, which is allowed because they stand in the catalogs of
  // different tracks. Adding c2 to the legacy251 catalog brings the two together and causes the
  // duplicate.
  release("c2", 2, {}, {"--compatibility", write_compatibility(directory_.path() / "current.json", "current").string()});
  ASSERT_EQ(publish("verify", {}).exit_code, 0);

  // Everything about this release is acceptable except what `edit` does to its compatibility
  // block, so the refusal can only come from there.
  const auto release_r3 = [this](const std::function<void(json&)>& edit) {
    const fs::path from = directory_.path() / "from" / "r3";
    write_files(from, application_files("r3"));
    const fs::path compatibility = write_compatibility(directory_.path() / "edited.json", "legacy251", edit);
    return publish("release", {"--channel", "stable", "--from", from.string(), "--release-id", "r3", "--version",
                               "2.5.3", "--sequence", "3", "--data-epoch", "e1", "--compatibility",
                               compatibility.string()});
  };
  const struct {
    const char* name;
    std::function<ProcessResult()> publish;          // the publisher must refuse it
    std::function<void(json& candidates)> forge;    // the same fault in a catalog signed without the checks
    const char* refusal;
  } rows[] = {
      {"a sequence twice",
       [&] { return publish("catalog", {"--track", "legacy251", "--channel", "stable", "--add", "c2"}); },
       [&](json& candidates) { candidates.push_back(read("publisher/releases/c2.json")); },
       "Duplicate catalog sequence: c2"},
      {"compatibility without source_tracks", [&] { return release_r3([](json& c) { c.erase("source_tracks"); }); },
       [](json& candidates) { candidates[0]["compatibility"].erase("source_tracks"); }, "Invalid compatibility policy"},
      {"source_tracks not an array", [&] { return release_r3([](json& c) { c["source_tracks"] = "legacy251"; }); },
       [](json& candidates) { candidates[0]["compatibility"]["source_tracks"] = "legacy251"; },
       "Invalid compatibility policy"},
  };
  // All publisher runs come before the first forged catalog, since otherwise a later one would
  // meet a repository that is damaged already.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = tree();
    const ProcessResult refused = row.publish();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(mentions(refused, row.refusal)) << refused.err;
    EXPECT_TRUE(tree() == before);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from r2's record alone in each round. The forged catalog replaces the one before, so
    // faults do not add up from row to row.
    json candidates = json::array({read("publisher/releases/r2.json")});
    // This is the row's function, which only edits the candidates. The fixture's forge() on the
    // next line signs and stores the result.
    row.forge(candidates);
    forge("v2/legacy251/", "stable", "catalog.json", catalog_document("legacy251", "stable", candidates));
    const ProcessResult verify = publish("verify", {});
    EXPECT_EQ(verify.exit_code, 1);
    EXPECT_TRUE(mentions(verify, row.refusal)) << verify.out;
  }
}

// The limit applies to each document as a whole, so it can be passed by one large manifest or by
// two acceptable ones in the same catalog. Both must be noticed before anything is written.
TEST_F(PublishTest, DocumentsOverTheClientsLimitAreRefusedBeforeTheFirstWrite) {
  publish_bridge("bridge-1", 1);
  // Empty files with long Chinese names: a manifest of 7 MB, or of 9 MB.
  const auto write_release = [&](const std::string& name, std::size_t characters) {
    const fs::path from = directory_.path() / name;
    write_files(from, application_files("r2"));
    // The character takes three bytes in UTF-8. With 110 characters each half has 55 of them, or
    // 165 bytes, and up to five digits in front still keep it below 255. In one piece it would be
    // 330 bytes and too long for a file name. Over nearly 20,000 paths the 330 bytes alone add up
    // to about 6.6 MB.
    std::string half;  // each name holds half of them: a name is at most 255 bytes
    for (std::size_t i = 0; i < characters / 2; ++i) half += "\u6587";
    // Starts at the number of application files, so that the release has 20,000 files in all and
    // the file count is not what gets it refused. The remainder by 100 spreads them over a hundred
    // directories.
    for (std::size_t i = application_files("r2").size(); i < 20000; ++i) {
      write_file(from / "data" / path_from_utf8(std::to_string(i % 100) + half) / path_from_utf8(std::to_string(i) + half),
                 "");
    }
    return from;
  };
  const fs::path compatibility = write_compatibility(directory_.path() / "legacy.json", "legacy251");
  const fs::path layered = write_release("layered", 80);
  const auto release_from = [&](const fs::path& from, const std::string& release_id, std::uint64_t sequence,
                                std::vector<std::string> options) {
    options.insert(options.begin(), {"--channel", "stable", "--from", from.string(), "--release-id", release_id,
                                     "--version", "2.5." + std::to_string(sequence), "--sequence",
                                     std::to_string(sequence), "--data-epoch", "e1"});
    return publish("release", options);
  };
  // The smaller release has to go through. It shows that the file count and long names are
  // accepted, and it puts the first large entry into the catalog.
  const ProcessResult first = release_from(layered, "r2", 2, {"--compatibility", compatibility.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  // The first row is too large by itself. The second publishes the accepted directory again as r3,
  // so its manifest fits, but the catalog would hold two entries of about 7 MB each.
  const struct {
    const char* name;
    fs::path from;
    std::vector<std::string> options;
    const char* refusal;
  } rows[] = {
      {"a release manifest", write_release("classic", 110), {}, "The release manifest is "},
      {"a catalog of two releases", layered, {"--compatibility", compatibility.string()}, "catalog.json is "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = tree();
    const ProcessResult refused = release_from(row.from, "r3", 3, row.options);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(mentions(refused, row.refusal)) << refused.err;
    // 8388608 is 8 times 1024 times 1024.
    EXPECT_TRUE(mentions(refused, " bytes, over the 8388608 bytes (8 MiB) installations accept")) << refused.err;
    EXPECT_TRUE(tree() == before);
  }
}

// A timestamp is of no use once the snapshot or targets it leads to have expired. Refreshing with
// a longer and longer lifetime must therefore renew those roles whenever they would end first.
TEST_F(PublishTest, RefreshedRolesOutliveTheTimestampThatNamesThem) {
  release("r2", 2);
  for (const char* expires : {"1d", "60d", "100d"}) {
    SCOPED_TRACE(expires);
    ASSERT_EQ(publish("refresh", {"--expires", expires}).exit_code, 0);
    const json timestamp = read("metadata/stable/timestamp.json")["signed"];
    // The version is read from the timestamp each time, because a refresh may have written a new
    // snapshot, and the same holds for the targets below.
    const json snapshot =
        read("metadata/stable/" + std::to_string(timestamp["meta"]["snapshot.json"]["version"].get<std::uint64_t>()) +
             ".snapshot.json")["signed"];
    const json targets =
        read("metadata/stable/" + std::to_string(snapshot["meta"]["targets.json"]["version"].get<std::uint64_t>()) +
             ".targets.json")["signed"];
    // Dates written in this fixed-width UTC form sort as text in the order of time. Equal dates
    // are allowed.
    EXPECT_LE(timestamp["expires"].get<std::string>(), snapshot["expires"].get<std::string>());
    EXPECT_LE(snapshot["expires"].get<std::string>(), targets["expires"].get<std::string>());
  }
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
}

// A rotation that lacks a signing key must fail before it writes anything, new key files included.
// Each row takes away a different key, and the same kind of rotation has to work once all are
// back.
TEST_F(PublishTest, AFailedRotationWritesNothing) {
  release("r2", 2);
  const fs::path aside = directory_.path() / "aside";
  // Moves a file or a whole directory out of the publisher's sight.
  const auto set_aside = [&](const fs::path& path) {
    fs::create_directories(aside);
    fs::rename(path, aside / path.filename());
  };
  // In the second row the rotation would create one new targets key, but the threshold of two also
  // needs the old one, which is gone: one signature of two.
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    const char* refusal;
  } rows[] = {
      {"the timestamp key not at hand", [&] { set_aside(keys_ / "timestamp-1.key"); }, {"--add-key", "root"},
       "Not enough signing keys for timestamp"},
      {"two targets signatures, one key at hand", [&] { set_aside(keys_ / "targets-1.key"); },
       {"--add-key", "targets", "--threshold", "targets=2"}, "Not enough signing keys for targets"},
      {"the root keys offline", [&] { set_aside(root_keys_); }, {"--add-key", "timestamp"},
       "Not enough signing keys for root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path saved = directory_.path() / "saved";
    fs::create_directories(saved);
    // Copied before `prepare` moves anything, so the copies are complete.
    fs::copy(keys_, saved / "keys", fs::copy_options::recursive);
    fs::copy(root_keys_, saved / "root", fs::copy_options::recursive);
    row.prepare();
    // Taken after `prepare`, because the missing keys are part of the starting state. In the last
    // row the root key directory does not exist and counts as empty, so a new root key written
    // there would show.
    const auto before = std::tuple{tree(), tree(keys_), tree(root_keys_)};
    const ProcessResult refused = publish("rotate-root", row.arguments);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(mentions(refused, row.refusal)) << refused.err;
    EXPECT_TRUE((std::tuple{tree(), tree(keys_), tree(root_keys_)}) == before);
    // `aside` goes as well, so that the next row can move files into a fresh directory. The
    // renames then empty `saved` for the next copy.
    for (const fs::path& directory : {keys_, root_keys_, aside}) fs::remove_all(directory);
    fs::rename(saved / "keys", keys_);
    fs::rename(saved / "root", root_keys_);
  }
  // With every key at hand the same rotation goes through.
  const ProcessResult rotation = publish("rotate-root", {"--add-key", "targets", "--threshold", "targets=2"});
  EXPECT_EQ(rotation.exit_code, 0) << rotation.err;
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
}

// Moves the root keys through three layouts: beside the online keys as init leaves them, in a
// directory named with --root-keys, and mixed in with the online keys.
TEST_F(PublishTest, RootKeysLiveOfflineAndOnlyRotationNeedsThem) {
  // Works the ids out from the key files themselves, so the checks do not depend on file names.
  // Two files with the same key would count once.
  const auto ids_in = [](const fs::path& directory) {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(directory)) {
      ids.insert(standard_key_id(key_from_seed(read_file(entry.path()), "").public_key));
    }
    return ids;
  };
  const json roles = read("publisher/roots/1.root.json")["signed"]["roles"];
  EXPECT_EQ(ids_in(root_keys_), (std::set<std::string>{roles["root"]["keyids"][0]}));
  EXPECT_EQ(ids_in(keys_), (std::set<std::string>{roles["targets"]["keyids"][0], roles["snapshot"]["keyids"][0],
                                                  roles["timestamp"]["keyids"][0]}));

  const fs::path offline = directory_.path() / "offline";
  // From here on the default root key directory does not exist, and release and refresh have to
  // manage without it.
  fs::rename(root_keys_, offline);
  release("r2", 2);
  EXPECT_EQ(publish("refresh", {}).exit_code, 0);
  // A root key left among the online keys is named, and not needed.
  fs::copy_file(offline / "root-1.key", keys_ / "root-1.key");
  const ProcessResult refresh = publish("refresh", {});
  EXPECT_EQ(refresh.exit_code, 0) << refresh.err;
  EXPECT_TRUE(mentions(refresh, "root-1.key is a root key")) << refresh.err;
  fs::remove(keys_ / "root-1.key");

  const ProcessResult rotation = publish("rotate-root", {"--root-keys", offline.string(), "--add-key", "root"});
  ASSERT_EQ(rotation.exit_code, 0) << rotation.err;
  // The rotation adds its new root key beside the one it read, which makes two here, and the three
  // online keys stay as they were.
  EXPECT_EQ(ids_in(offline).size(), 2u);
  EXPECT_EQ(ids_in(keys_).size(), 3u);
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");

  // A repository made before keeps its root keys among the online ones, and
  // its rotate-root command line finds them there; a new root key goes
  // offline all the same.
  for (const auto& entry : fs::directory_iterator(offline)) {
    // The new names no longer begin with root-, so the rotation below has to recognise these keys
    // by their content.
    fs::rename(entry.path(), keys_ / ("old-" + entry.path().filename().string()));
  }
  const ProcessResult old_layout = publish("rotate-root", {"--add-key", "snapshot", "--add-key", "root"});
  EXPECT_EQ(old_layout.exit_code, 0) << old_layout.err;
  EXPECT_TRUE(mentions(old_layout, "keys-root does not exist; the root keys are read from")) << old_layout.err;
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
  // Two rotations have taken place, so the current root is version 3. The key just added stands
  // last in its list.
  const json rotated = read("publisher/roots/3.root.json")["signed"]["roles"];
  // The directory is made again for the new key alone; the two older root keys stay where they
  // were found.
  EXPECT_EQ(ids_in(root_keys_), (std::set<std::string>{rotated["root"]["keyids"].back()}));
  EXPECT_TRUE(mentions(old_layout, "New root key " + rotated["root"]["keyids"].back().get<std::string>() + ": " +
                                       (root_keys_ / "root-1.key").string() + "\n"))
      << old_layout.out;
  // Three online keys, the two root keys moved in above and the new snapshot key.
  EXPECT_EQ(ids_in(keys_).size(), 6u);
}

// A source is approved only if an installation could really choose it as the release it has now.
// Each row signs a fresh component with one or two sources.
TEST_F(PublishTest, BridgePoliciesApproveOnlySourcesTheClientCanSelect) {
  // Writes r1's manifest with one change and returns its path, ready for the :TRACK:SCHEMA ending
  // of a --source option.
  const auto manifest = [this](const std::string& name, const std::function<void(json&)>& edit) {
    json document = release_document("r1", 1);
    edit(document);
    const fs::path path = directory_.path() / (name + ".json");
    write_json_file(path, document);
    return path.string();
  };
  const std::string good = manifest("good", [](json&) {});
  // Refusals count sources from 1. The row with two sources has the faulty one first and gives it
  // the id r0, so the message must name source 1 (r0) even though a good one follows. In the last
  // row the track differs but the release is the same, and the second source is the one refused.
  const struct {
    const char* name;
    std::vector<std::string> sources;
    const char* refusal;  // null: signed
  } rows[] = {
      {"a legacy beta version", {manifest("beta", [](json& m) { m["version"] = "2.5.1-beta.3"; }) + ":legacy251:17"},
       nullptr},
      {"an entry without a data epoch before a good one",
       {manifest("no-epoch", [](json& m) { m.erase("data_epoch"); m["release_id"] = "r0"; }) + ":legacy251:17",
        good + ":legacy251:17"},
       "Bridge source 1 (r0) cannot be selected"},
      {"a version the client refuses", {manifest("rc", [](json& m) { m["version"] = "2.5.1-rc.1"; }) + ":legacy251:17"},
       "Invalid application version"},
      {"a manifest of another platform",
       {manifest("win7", [](json& m) { m["platform"] = "windows7-x64"; }) + ":legacy251:17"},
       "Release platform/channel/schema mismatch"},
      {"one release approved twice", {good + ":legacy251:17", good + ":current:17"},
       "Bridge source 2 (r1) cannot be selected: an earlier source approves the same release"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path component = directory_.path() / "components" / row.name;
    write_files(component, application_files("bridge-7"));
    const ProcessResult result = sign_bridge(component, row.sources);
    if (row.refusal == nullptr) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(mentions(result, row.refusal)) << result.err;
    // A refused signing must not leave a policy file in the component, where a later release
    // command would find it.
    EXPECT_FALSE(fs::exists(component / "bridge-policy.json"));
  }
}

// Signs one good component, then tries to publish copies of it with one thing wrong in each. At
// the end the untouched component goes through, which shows that the command itself was right all
// along.
TEST_F(PublishTest, BridgeEntriesTheClientRefusesAreNotPublished) {
  publish_bridge("bridge-1", 1);
  // Together with bridge-1 this makes the repository a layered one, where classic beta is reserved
  // for bridges. The last row depends on it.
  release("r2", 2, {}, {"--compatibility", write_compatibility(directory_.path() / "legacy.json", "legacy251").string()});
  const fs::path signed_component = directory_.path() / "bridge-7";
  write_files(signed_component, application_files("bridge-7"));
  const fs::path legacy = directory_.path() / "legacy-r1.json";
  write_json_file(legacy, release_document("r1", 1));
  ASSERT_EQ(sign_bridge(signed_component, {legacy.string() + ":legacy251:17"}).exit_code, 0);
  const auto replaces = [this](const std::string& name, const json& identities) {
    const fs::path path = directory_.path() / (name + ".json");
    write_json_file(path, identities);
    return path.string();
  };
  const std::vector<std::string> bridge = {"--kind", "updater_bridge", "--source-releases",
                                           replaces("r1", json::array({release_identity(release_document("r1", 1))}))};
  // An empty `change` leaves the copy as signed; the fault then lies in the options. The `partial`
  // file lists an entry with release_id alone, whereas an identity needs version and sequence too.
  const struct {
    const char* name;
    std::function<void(const fs::path& component)> change;
    std::vector<std::string> options;
    const char* refusal;
  } rows[] = {
      {"a file added after signing", [](const fs::path& c) { write_file(c / "data" / "extra.dll", "x"); }, bridge,
       "Unlisted file in bridge component directory"},
      {"a file changed after signing", [](const fs::path& c) { write_file(c / "gui.exe", "changed"); }, bridge,
       "Bridge component differs from publisher inventory"},
      {"no policy", [](const fs::path& c) { fs::remove(c / "bridge-policy.json"); }, bridge, "bridge-policy.json"},
      {"no source releases", {}, {"--kind", "updater_bridge"}, "A bridge release needs --source-releases"},
      {"a replaced release the policy does not approve", {},
       {"--kind", "updater_bridge", "--source-releases",
        replaces("r9", json::array({release_identity(release_document("r9", 9))}))},
       "This source release is not approved for automatic bridging: r9"},
      {"replaced releases that are not identities", {},
       {"--kind", "updater_bridge", "--source-releases", replaces("partial", json::array({{{"release_id", "r1"}}}))},
       "Invalid component source policy\nsource_releases entry 1 must hold exactly release_id, version, sequence"},
      {"an application release", {}, {}, "Classic beta holds the bridge entry of layered installations"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path component = directory_.path() / "components" / row.name;
    // A recursive copy creates the target directory itself but not the directories above it.
    fs::create_directories(component.parent_path());
    fs::copy(signed_component, component, fs::copy_options::recursive);
    // The change comes after signing, so the policy in the copy still describes the original
    // files.
    if (row.change) row.change(component);
    std::vector<std::string> arguments = {"--channel", "beta", "--from", component.string(), "--release-id", "bridge-7",
                                          "--version", "2.6.0", "--sequence", "7", "--data-epoch", "e1"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    // The sequence 7 lies above that of bridge-1 and the id is new, so neither can be the reason
    // for a refusal.
    const auto before = tree();
    const ProcessResult result = publish("release", arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(mentions(result, row.refusal)) << result.err;
    EXPECT_TRUE(tree() == before);
  }
  std::vector<std::string> arguments = {"--channel", "beta", "--from", signed_component.string(), "--release-id",
                                        "bridge-7", "--version", "2.6.0", "--sequence", "7", "--data-epoch", "e1"};
  arguments.insert(arguments.end(), bridge.begin(), bridge.end());
  const ProcessResult published = publish("release", arguments);
  EXPECT_EQ(published.exit_code, 0) << published.err;
  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

// Checks the rule in both directions: the publisher refuses to create layered content without a
// bridge, and verify reports a repository whose bridge was replaced or removed afterwards.
TEST_F(PublishTest, LayeredReleasesNeedABridgeEntryOnClassicBeta) {
  const fs::path from = directory_.path() / "from" / "r2";
  write_files(from, application_files("r2"));
  const std::vector<std::string> layered = {
      "--channel", "stable", "--from", from.string(), "--release-id", "r2", "--version", "2.5.2", "--sequence", "2",
      "--data-epoch", "e1", "--compatibility",
      write_compatibility(directory_.path() / "legacy.json", "legacy251").string()};
  const auto before = tree();
  // Creating an empty catalog is refused like a release, since either one would make the
  // repository a layered origin.
  for (const auto& [command, arguments] : {std::pair{"release", layered},
                                           std::pair{"catalog", std::vector<std::string>{"--track", "legacy251",
                                                                                         "--channel", "stable"}}}) {
    SCOPED_TRACE(command);
    const ProcessResult refused = publish(command, arguments);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(mentions(refused, ": Layered origin without a bridge entry on classic beta\n")) << refused.err;
    EXPECT_TRUE(tree() == before);
  }

  // With the bridge in place the identical release command succeeds, so the missing entry was its
  // only obstacle.
  publish_bridge("bridge-1", 1);
  const ProcessResult published = publish("release", layered);
  ASSERT_EQ(published.exit_code, 0) << published.err;
  // An application release there, as a publisher without the check could leave it.
  forge("", "beta", "release.json", release_document("r3", 3, "beta"));
  // The forged entry is correctly signed, so verify has to look at what kind of release classic
  // beta serves.
  ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_TRUE(mentions(verify, "beta: Legacy entry is not bridge-only")) << verify.out;
  // No classic beta at all.
  fs::remove_all(repository_ / "metadata" / "beta");
  // Removing the channel's metadata is a different fault with a different message: there is no
  // entry at all, and not a wrong one.
  verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_TRUE(mentions(verify, "problem: beta: Layered origin without a bridge entry on classic beta")) << verify.out;
}

// verify has to look beyond the newest release and beyond what its saved state already accepts.
// Each row damages something that a check limited to those would pass over.
TEST_F(PublishTest, VerifyChecksWhatAnyInstallationMayFetchWhateverItsStateTrusts) {
  release("r2", 2);
  release("r3", 3);
  publish_bridge("bridge-1", 1);
  const fs::path compatibility = write_compatibility(directory_.path() / "legacy.json", "legacy251");
  release("l2", 2, {}, {"--compatibility", compatibility.string()});
  // Two releases in the catalog give it more than one snapshot, so that a row can point back at
  // the first.
  release("l3", 3, {}, {"--compatibility", compatibility.string()});
  // Adds a timestamp key and removes none. The first key therefore stays valid, and resign() can
  // still use it; the rotation also produces the root version 2 that one row alters.
  ASSERT_EQ(publish("rotate-root", {"--add-key", "timestamp"}).exit_code, 0);
  const fs::path state = directory_.path() / "verify-state";
  const ProcessResult first = publish("verify", {"--state", state.string()});
  ASSERT_EQ(first.exit_code, 0) << first.out;
  // The five records are r2, r3, bridge-1, l2 and l3.
  EXPECT_TRUE(mentions(first, "ok: the objects of 5 release records")) << first.out;

  // Wraps the fixture's function in the form resign() takes. The local name hides the member,
  // hence the this-> inside.
  const auto key = [this](const std::string& file) { return this->key(file); };
  // The first row damages an object of r2 although stable now serves r3. The last one edits a root
  // without signing it again: the state has trusted version 2 since the first run, so the fault
  // shows only if the served file itself is checked.
  const struct {
    const char* name;
    std::function<void()> tamper;
    const char* report;
  } rows[] = {
      {"an object of a release no channel serves now",
       [&] {
         const fs::path object = repository_ / "objects" / sha256_hex("r2 gui");
         std::string bytes = read_file(object);
         bytes[0] ^= 1;
         write_file(object, bytes);
       },
       "problem: release record r2 gui.exe: digest mismatch of objects/"},
      {"a catalog's timestamp pointing at an earlier snapshot",
       [&] {
         const std::string older = read_file(repository_ / "v2/legacy251/metadata/stable/1.snapshot.json");
         resign(repository_, key, [&](json& content) { content["meta"]["snapshot.json"] = versioned_description(older, 1); },
                "v2/legacy251/metadata/stable");
       },
       "problem: v2/legacy251/stable: Metadata rollback rejected: snapshot"},
      {"a root the state trusts, changed as served",
       [&] {
         json root = read("metadata/stable/2.root.json");
         root["signed"]["expires"] = "2100-01-01T00:00:00Z";
         write_file(repository_ / "metadata/stable/2.root.json", serialise_json(root));
       },
       "problem: stable 2.root.json: Signature threshold verification failed for root"},
  };
  const fs::path saved = directory_.path() / "saved";
  fs::create_directories(saved);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::copy(repository_, saved / "repo", fs::copy_options::recursive);
    // The state is saved with the repository, since a verify run may write to it and the next row
    // must start from the same knowledge.
    fs::copy(state, saved / "state", fs::copy_options::recursive);
    row.tamper();
    const ProcessResult verify = publish("verify", {"--state", state.string()});
    EXPECT_EQ(verify.exit_code, 1);
    EXPECT_TRUE(mentions(verify, row.report)) << verify.out;
    // One fault must be counted once and must not cause further reports elsewhere.
    EXPECT_TRUE(mentions(verify, "\n1 problem\n")) << verify.out;
    for (const fs::path& directory : {repository_, state}) fs::remove_all(directory);
    fs::rename(saved / "repo", repository_);
    fs::rename(saved / "state", state);
  }
}

// Publishes a release as a beta, adds the same record to the stable catalog, and lets the client's
// selection code choose from each catalog in turn.
TEST_F(PublishTest, APromotedBetaReachesStableInstallationsThatPinnedIt) {
  publish_bridge("bridge-1", 1);
  const fs::path compatibility = write_compatibility(directory_.path() / "beta.json", "legacy251",
                                                     [](json& c) { c["requires_beta"] = true; });
  release("b2", 2, {}, {"--channel", "beta", "--compatibility", compatibility.string()});
  ASSERT_EQ(publish("catalog", {"--track", "legacy251", "--channel", "stable", "--add", "b2"}).exit_code, 0);

  // An installation on legacy251 takes the Beta, pins it, then turns Beta
  // off: its stable catalog offers the same release.
  InstallationContext context = client();
  const json active = release_identity(release_document("r1", 1));
  // Plays an installation that runs r1 with sequence 1 and database schema 17. The best choice
  // starts out as the active release, so the function returns r1 unless a candidate from the
  // catalog replaces it. Each call begins anew, and nothing chosen before is carried over in
  // `selection`.
  const auto select = [&](const std::string& channel, bool allow_beta) {
    LayeredSelection selection{.context = context,
                               .platform = "windows-x64",
                               .track = "legacy251",
                               .allow_beta = allow_beta,
                               .active = active,
                               .active_sequence = 1,
                               .database_schema = 17,
                               .best = active,
                               .best_sequence = 1};
    const json catalog = client_target(channel, TargetMode::catalog, "v2/legacy251/");
    // The catalog is checked before its candidates are considered, so a document that is wrong as
    // a whole fails here and not as a missing choice.
    check_layered_catalog(catalog, "legacy251", "windows-x64", channel);
    consider_layered_catalog(selection, catalog, channel);
    return selection.best.value("release_id", "");
  };
  EXPECT_EQ(select("beta", true), "b2");
  // Beta is off in this call, yet the release must still be chosen, although it was published with
  // requires_beta set.
  EXPECT_EQ(select("stable", false), "b2");
}

// Installations keep checking bridge policies against the root they were shipped with. Taking a
// targets key of that root out of use is allowed, but the publisher has to say which key is still
// needed for policies.
TEST_F(PublishTest, RotatingOutATargetsKeyOfTheFirstRootWarnsThatBridgePoliciesNeedIt) {
  const std::string first_targets_key = read("publisher/roots/1.root.json")["signed"]["roles"]["targets"]["keyids"][0];
  const ProcessResult rotation = publish("rotate-root", {"--add-key", "targets", "--remove-key", first_targets_key});
  ASSERT_EQ(rotation.exit_code, 0) << rotation.err;
  EXPECT_TRUE(mentions(rotation, "warning: installations check bridge policies against root version 1, which lists " +
                                     first_targets_key))
      << rotation.err;
  // Installations that shipped with root version 1 take policies signed with it.
  const fs::path component = publish_bridge("bridge-1", 1);
  // Creates the installation with root version 1, although the repository is at version 2 by now.
  // The component signed after the rotation must still pass, so its policy needs a signature by a
  // targets key that the first root lists.
  client();
  EXPECT_NO_THROW(verify_bridge_component(installation_, component));
}

}  // namespace
}  // namespace native_update::testing
