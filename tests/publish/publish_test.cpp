#include <gtest/gtest.h>

#include "bridge/bridge_policy.h"
#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "publish/publish_fixture.h"
#include "publishing/repository_documents.h"
#include "signing/release_manifest.h"
#include "signing/trusted_chain.h"
#include "support/failure.h"

namespace native_update::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

json sorted_entries(ReleaseFiles files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return file_entries(files);
}

bool mentions(const ProcessResult& result, const std::string& text) {
  return (result.out + result.err).find(text) != std::string::npos;
}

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
  EXPECT_EQ(objects, 2 * application_files("r").size() + 1);

  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  for (const auto& entry : fs::directory_iterator(keys_)) {
    EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    EXPECT_EQ(fs::file_size(entry), 32u) << entry.path();
    EXPECT_EQ(verify.out.find(key(entry.path().filename().string()).public_hex()), std::string::npos);
  }
}

struct Tampering {
  const char* name;
  std::function<void(const fs::path& repository, const std::function<SigningKey(const std::string&)>& key)> apply;
  const char* client_refusal;
  const char* verify_report;
};

class TamperedRepository : public PublishTest, public ::testing::WithParamInterface<Tampering> {};

TEST_P(TamperedRepository, IsRefusedByVerifyAndTheClient) {
  release("r2", 2);
  release("r3", 3);
  client_target("stable", TargetMode::release);  // the client has seen r3
  const std::string state = (directory_.path() / "verify-state").string();
  ASSERT_EQ(publish("verify", {"--state", state}).exit_code, 0);

  GetParam().apply(repository_, [this](const std::string& file) { return key(file); });
  serve();
  InstallationContext context = client();
  EXPECT_EQ(failure_of([&] { download_release(context); }), GetParam().client_refusal);
  const ProcessResult verify = publish("verify", {"--state", state});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_TRUE(mentions(verify, GetParam().verify_report)) << verify.out;
}

void resign(const fs::path& repository, const std::function<SigningKey(const std::string&)>& key,
            const std::function<void(json&)>& change) {
  const fs::path path = repository / "metadata/stable/timestamp.json";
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
                    const std::string digest = sha256_hex("r3 gui");
                    std::string bytes = read_file(repository / "objects" / digest);
                    bytes[0] ^= 1;
                    write_file(repository / "objects" / digest, bytes);
                  },
                  "Downloaded file hash mismatch; candidate not installed", "digest mismatch of objects/"},
        Tampering{"StaleTimestamp",
                  [](const fs::path& repository, const auto& key) {
                    resign(repository, key, [](json& content) { content["expires"] = "2001-01-01T00:00:00Z"; });
                  },
                  "Signed metadata expired; check the clock and update service",
                  "Signed metadata expired; check the clock and update service"},
        Tampering{"SnapshotRolledBack",
                  [](const fs::path& repository, const auto& key) {
                    const std::string older = read_file(repository / "metadata/stable/2.snapshot.json");
                    resign(repository, key, [&](json& content) {
                      content["meta"]["snapshot.json"] = versioned_description(older, 2);
                    });
                  },
                  "Metadata rollback rejected: snapshot", "Metadata rollback rejected: snapshot"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadInput {
  const char* name;
  ReleaseFiles extra;
  std::string release_id;
  std::uint64_t sequence;
  std::function<void(const fs::path& keys)> prepare;
  const char* refusal;
};

TEST_F(PublishTest, BadInputIsRefusedAndChangesNothing) {
  release("r2", 2);
  const std::vector<BadInput> rows = {
      {"reserved name", {{"aux.txt", "x"}}, "r3", 3, {}, "Reserved Windows path: aux.txt"},
      {"case collision", {{"Data/App.dat", "x"}}, "r3", 3, {}, "Duplicate/colliding release paths: data/app.dat"},
      {"sequence not above", {}, "r3", 2, {}, "Sequence 2 is not above the channel's last one, 2"},
      {"release id reused", {{"more.dat", "x"}}, "r2", 3, {}, "Release id already published with other content: r2"},
      {"key readable by others", {}, "r3", 3,
       [](const fs::path& keys) { fs::permissions(keys / "timestamp-1.key", fs::perms::group_read, fs::perm_options::add); },
       "Key file must be readable by its owner only (0600)"},
      {"key of the wrong length", {}, "r3", 3,
       [](const fs::path& keys) { fs::resize_file(keys / "snapshot-1.key", 31); }, "Key file must hold exactly 32 bytes"},
  };
  for (const BadInput& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path saved = directory_.path() / "saved-keys";
    fs::copy(keys_, saved, fs::copy_options::recursive);
    if (row.prepare) row.prepare(keys_);
    const auto before = tree();
    const fs::path from = directory_.path() / "bad" / row.name;
    write_files(from, application_files(row.release_id));
    write_files(from, row.extra);
    const ProcessResult result =
        publish("release", {"--channel", "stable", "--from", from.string(), "--release-id", row.release_id,
                            "--version", "2.5.9", "--sequence", std::to_string(row.sequence), "--data-epoch", "e1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(mentions(result, row.refusal)) << result.err;
    EXPECT_TRUE(tree() == before);
    fs::remove_all(keys_);
    fs::rename(saved, keys_);
  }
}

TEST_F(PublishTest, OversizedReleaseDirectoriesAreRefusedBeforeReading) {
  const fs::path many = directory_.path() / "many";
  write_files(many, application_files("r2"));
  for (int i = 0; i < 20000; ++i) write_file(many / "data" / (std::to_string(i) + ".dat"), "");
  const fs::path big = directory_.path() / "big";
  write_files(big, application_files("r2"));
  write_file(big / "big.bin", "");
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

TEST_F(PublishTest, LayeredReleasesAreServedInTheirTrackCatalogs) {
  const fs::path compatibility = directory_.path() / "compatibility.json";
  write_json_file(compatibility, layered_release("r2", 2, "stable", "legacy251")["compatibility"]);
  release("r2", 2, {}, {"--compatibility", compatibility.string()});
  ASSERT_EQ(publish("catalog", {"--track", "current", "--channel", "beta", "--add", "r2"}).exit_code, 0);
  ASSERT_EQ(publish("catalog", {"--track", "legacy251", "--channel", "stable", "--withdraw", "r2"}).exit_code, 0);

  const json stable = client_target("stable", TargetMode::catalog, "v2/legacy251/");
  EXPECT_EQ(stable["track"], "legacy251");
  ASSERT_EQ(stable["candidates"].size(), 1u);
  EXPECT_EQ(stable["candidates"][0]["withdrawn"], true);
  const json beta = client_target("beta", TargetMode::catalog, "v2/current/");
  EXPECT_EQ(beta["candidates"][0]["channel"], "beta");
  EXPECT_EQ(beta["candidates"][0]["compatibility"], read_json_file(compatibility));
  const ProcessResult verify = publish("verify", {});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
}

TEST_F(PublishTest, BridgeComponentsPassTheClientsComponentCheck) {
  const fs::path component = directory_.path() / "bridge-7";
  write_files(component, application_files("bridge-7"));
  const fs::path source = directory_.path() / "legacy.json";
  write_json_file(source, release_document("r1", 1));
  const ProcessResult signing =
      run_program(publisher_program(), {"bridge-policy", component.string(), "--repo", repository_.string(), "--keys",
                                        keys_.string(), "--source", source.string() + ":legacy251:17"});
  ASSERT_EQ(signing.exit_code, 0) << signing.err;
  client();
  const json bridge = verify_bridge_component(installation_, component);
  EXPECT_EQ(bridge["sources"][0]["manifest"], release_document("r1", 1));

  const fs::path replaced = directory_.path() / "source-releases.json";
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

TEST_F(PublishTest, RotatedRootAndRefreshedTimestampAreFollowedByTheClient) {
  release("r2", 2);
  client_target("stable", TargetMode::release);
  const json old_root = read("publisher/roots/1.root.json")["signed"]["roles"];
  const ProcessResult rotation =
      publish("rotate-root", {"--add-key", "root", "--remove-key", old_root["root"]["keyids"][0],
                              "--add-key", "timestamp", "--remove-key", old_root["timestamp"]["keyids"][0]});
  ASSERT_EQ(rotation.exit_code, 0) << rotation.err;
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r2");
  EXPECT_EQ(read_json_file(installation_ / "state/native-metadata/stable/root.json"), read("publisher/roots/2.root.json"));

  const std::uint64_t before = read("metadata/stable/timestamp.json")["signed"]["version"];
  ASSERT_EQ(publish("refresh", {"--expires", "1d"}).exit_code, 0);
  EXPECT_EQ(read("metadata/stable/timestamp.json")["signed"]["version"], before + 1);
  release("r3", 3);
  EXPECT_EQ(client_target("stable", TargetMode::release)["release_id"], "r3");

  // Without the new timestamp key nothing can be signed, and nothing changes.
  fs::remove(keys_ / "timestamp-2.key");
  const auto unchanged = tree();
  const ProcessResult refused = publish("refresh", {});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(mentions(refused, "Not enough signing keys for timestamp")) << refused.err;
  EXPECT_TRUE(tree() == unchanged);
}

}  // namespace
}  // namespace native_update::testing
