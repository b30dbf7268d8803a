/*
 * Drives load_trusted_target against a local HTTP server that publishes signed metadata, and
 * checks what is returned, what is refused and what stays on disk. A load follows root rotations
 * first, then reads the timestamp, snapshot, targets and finally the target document. The cached
 * root and the version pins below the state directory link one load to the next, so the order of
 * publishing and loading within a test matters. The fixture opens a new installation context for
 * each load; tests that depend on one continuing run keep their own.
 */
#include "signing/trusted_chain.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/repository.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::TestRepository;

// Only three members: the first test loads it successfully, so the loader does not demand a
// complete release manifest.
const json kManifest = {{"release_id", "r2"}, {"version", "2.0.0"}, {"sequence", 2}};

class TrustedChainTest : public ::testing::Test {
 protected:
  // The test server speaks plain HTTP on loopback, which is refused unless the install document
  // carries test_local; without it every load here would end in the HTTPS error.
  void SetUp() override {
    json install = testing::default_install_document();
    install["test_local"] = true;
    testing::make_installation(root_, install);
  }

  // Opening the context anew means that only files carry over from one call to the next, as
  // between two runs of the application. The address of cancel_ goes in with it, so a test can
  // stop a load that is already under way.
  json load(TargetMode mode = TargetMode::release, const std::string& channel = "stable") {
    InstallationContext context = open_installation(root_, true, nullptr, &cancel_);
    return load_trusted_target(context, repository_.url(), channel, mode);
  }
  // Gives an empty string when the load succeeds; the manifest itself is dropped.
  std::string failure(TargetMode mode = TargetMode::release) { return failure_of([&] { load(mode); }); }

  // Fits release mode on the stable channel. Catalog mode keeps its files elsewhere, under a name
  // derived from the server and channel.
  fs::path cache(const std::string& file) const { return root_ / "state" / "native-metadata" / "stable" / file; }
  std::uint64_t cached_root_version() const {
    return read_json_file(cache("root.json"))["signed"]["version"].get<std::uint64_t>();
  }
  json pins() const { return read_json_file(cache("pins.json")); }

  testing::TemporaryDirectory directory_;
  // Declaration order is initialisation order: root_ is derived from directory_, and repository_
  // is built on server_, so neither pair may be swapped.
  fs::path root_ = directory_.path() / "root";
  testing::TestHttpServer server_;
  TestRepository repository_{server_};
  // Atomic because it is set from the server's request callback as well as by test bodies, while a
  // load may be reading it.
  std::atomic<bool> cancel_{false};
};

TEST_F(TrustedChainTest, FreshInstallationTrustsTheAnchorAndPinsEveryRole) {
  repository_.publish_release(kManifest, 3);
  const json manifest = load();
  EXPECT_EQ(manifest["release_id"], "r2");
  // The hash covers the serialised document as published, not the returned one, which has gained
  // the _raw_hash member.
  EXPECT_EQ(manifest["_raw_hash"], sha256_hex(serialise_json(kManifest)));
  EXPECT_EQ(read_json_file(cache("root.json")), testing::test_publisher_root());
  EXPECT_EQ(pins()["timestamp"]["version"], 3);
  EXPECT_EQ(pins()["targets"]["hash"].get<std::string>().size(), 64u);
  // Loading begins by asking for the root after the one already held: the shipped root is version
  // 1, so the first request is for 2.root.json.
  EXPECT_EQ(server_.requests().front().path, "/repo/metadata/stable/2.root.json");  // answered 404

  // The same metadata again is accepted; catalog mode adds no raw hash.
  EXPECT_EQ(failure(), "");
}

TEST_F(TrustedChainTest, RotationStopsAfter32StepsAndContinuesNextRun) {
  // Publishes 39 rotations, versions 2 to 40, on top of the shipped version 1. The first run takes
  // 32 steps and stops at 33; the second needs only the remaining seven.
  for (int version = 2; version <= 40; ++version) repository_.rotate_root();
  repository_.publish_release(kManifest, 1);
  EXPECT_EQ(failure(), "Root rotation limit reached; retry to continue safely");
  // The run failed, yet its verified steps were saved. Without that, each retry would start at
  // version 1 again and never get past 33.
  EXPECT_EQ(cached_root_version(), 33u);
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(cached_root_version(), 40u);
}

TEST_F(TrustedChainTest, RefusesBadRootsAndKeepsTheCacheConsistent) {
  // The last column shows how far trust had moved before the refusal. A root that breaks the
  // sequence or lacks signatures is not stored, so the cache stays at the step before it, or empty
  // if the first step failed. Missing consistent snapshots and expiry are refused with that root
  // already cached, hence 2.
  const struct {
    const char* name;
    std::function<void(TestRepository&)> publish;
    std::string error;
    std::uint64_t cached_root;  // 0: nothing cached
  } cases[] = {
      {"skipped version",
       [](TestRepository& r) {
         r.rotate_root();
         r.rotate_root({.change = [](json& content) { content["version"] = 4; }});
       },
       "Root rotation is not sequential", 2},
      {"not signed by the previous root keys",
       [](TestRepository& r) { r.rotate_root({.signed_by_previous = false}); },
       "Signature threshold verification failed for root", 0},
      {"signed only by the previous root keys",
       [](TestRepository& r) {
         r.rotate_root();
         r.rotate_root({.signed_by_new = false});
       },
       "Signature threshold verification failed for root", 2},
      {"no consistent snapshots",
       [](TestRepository& r) { r.rotate_root({.change = [](json& content) { content.erase("consistent_snapshot"); }}); },
       "This native client requires consistent snapshots", 2},
      {"expired final root",
       [](TestRepository& r) { r.rotate_root({.change = [](json& content) { content["expires"] = "2001-01-01T00:00:00Z"; }}); },
       "Signed metadata expired; check the clock and update service", 2},
  };
  for (const auto& c : cases) {
    // Rotations accumulate, so each case needs its own repository and an empty cache; a root left
    // by the case before would replace the shipped one as the starting point.
    fs::remove_all(root_ / "state" / "native-metadata");
    testing::TestHttpServer server;
    TestRepository repository(server);
    c.publish(repository);
    repository.publish_release(kManifest, 1);
    InstallationContext context = open_installation(root_, true);
    EXPECT_EQ(failure_of([&] { load_trusted_target(context, repository.url(), "stable", TargetMode::release); }),
              c.error)
        << c.name;
    if (c.cached_root == 0) {
      EXPECT_FALSE(fs::exists(cache("root.json"))) << c.name;
    } else {
      EXPECT_EQ(cached_root_version(), c.cached_root) << c.name;
    }
  }
}

// An installation shipped with a newer root than the one its metadata cache
// holds must not go back to trusting the older keys.
TEST_F(TrustedChainTest, ACachedRootOlderThanTheShippedOneIsRefused) {
  repository_.rotate_root();
  repository_.publish_release(kManifest, 1);
  // The shipped root is now version 2 while the cache below is given version 1.
  write_json_file(root_ / "trust" / "root.json", repository_.root());
  // An empty file name leaves a trailing separator, so parent_path yields the channel's cache
  // directory itself.
  fs::create_directories(cache("").parent_path());
  write_json_file(cache("root.json"), testing::test_publisher_root());
  EXPECT_EQ(failure(), "Trusted root rollback rejected");
  EXPECT_EQ(cached_root_version(), 1u) << "left as found";
}

TEST_F(TrustedChainTest, ALaterStepOfTheRunFetchesOnlyWhatItsFreshMetadataDescribesAnew) {
  repository_.publish_release(kManifest, 3);
  // One context serves all three loads, because reuse of fetched documents belongs to the run; the
  // fixture's load() would open a new one each time.
  InstallationContext context = open_installation(root_, true, nullptr, &cancel_);
  // The server's request list keeps growing, so the count taken beforehand marks where this load's
  // own requests begin.
  const auto paths_of_a_load = [&] {
    const std::size_t before = server_.requests().size();
    const json manifest = load_trusted_target(context, repository_.url(), "stable", TargetMode::release);
    std::vector<std::string> paths;
    for (std::size_t at = before; at < server_.requests().size(); ++at) paths.push_back(server_.requests()[at].path);
    return std::pair{manifest, paths};
  };
  // The five are the probe for the next root, the timestamp, the snapshot, the targets and the
  // release document.
  ASSERT_EQ(paths_of_a_load().second.size(), 5u);

  // Unchanged: the snapshot, targets and release bytes the timestamp
  // describes are this run's own.
  const auto [same, unchanged] = paths_of_a_load();
  EXPECT_EQ(unchanged,
            (std::vector<std::string>{"/repo/metadata/stable/2.root.json", "/repo/metadata/stable/timestamp.json"}));
  // The raw hash must be present on the reused document too, not just after a download.
  EXPECT_EQ(same["_raw_hash"], sha256_hex(serialise_json(kManifest)));

  // A new release is described anew, and fetched.
  const json newer = {{"release_id", "r3"}, {"version", "3.0.0"}, {"sequence", 3}};
  repository_.publish_release(newer, 4);
  const auto [fetched, changed] = paths_of_a_load();
  EXPECT_EQ(changed.size(), 5u);
  EXPECT_EQ(fetched["release_id"], "r3");
}

TEST_F(TrustedChainTest, PinsRefuseRollbackAndReuseUntilTheTimestampKeyChanges) {
  repository_.publish_release(kManifest, 5);
  ASSERT_EQ(failure(), "");

  // Version 4 lies below the pinned 5, which is a rollback. The next attempt repeats version 5
  // with other content, which the version alone would not reveal; neither refusal may move the
  // pin.
  repository_.publish_release(kManifest, 4);
  EXPECT_EQ(failure(), "Metadata rollback rejected: timestamp");
  repository_.publish_release(kManifest, 5, {.timestamp = [](json& content) { content["extra"] = "other"; }});
  EXPECT_EQ(failure(), "Metadata version reused: timestamp");
  EXPECT_EQ(pins()["timestamp"]["version"], 5);

  // Only the timestamp key changes, the root key stays, so the release of the pins can be put down
  // to that one key.
  repository_.rotate_root({.new_root_key = false, .new_timestamp_key = true});
  repository_.publish_release(kManifest, 2, {.targets = [](json& content) { content["version"] = 5; }});
  // The targets pin (5) survives the rotation; timestamp and snapshot pins do not.
  repository_.publish(kManifest, "release.json", 2, 2, 5);
  // Timestamp version 2 would have been a rollback against the old pin of 5; it passes because
  // that pin went with the old key, and the new pin is set at 2.
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(pins()["timestamp"]["version"], 2);
}

TEST_F(TrustedChainTest, RefusesBrokenDocuments) {
  // The expected errors come from checks other than the signature check, so the edited documents
  // still count as properly signed. The size limit is judged on the signed description: the entry
  // claims 8388609 bytes, one more than 8 MiB, while the document served is tiny.
  const struct {
    const char* name;
    TestRepository::Tweaks tweaks;
    std::string error;
  } cases[] = {
      {"snapshot length differs", {.snapshot_description = [](json& d) { d["length"] = d["length"].get<int>() + 1; }},
       "Signed metadata length mismatch"},
      {"snapshot version differs", {.snapshot = [](json& c) { c["version"] = 2; }}, "Snapshot version mismatch"},
      {"targets version differs", {.targets = [](json& c) { c["version"] = 2; }}, "Targets version mismatch"},
      {"empty delegations", {.targets = [](json& c) { c["delegations"] = json::object(); }},
       "Delegated targets are outside the current publisher protocol"},
      {"upper-case target hash",
       {.target_entry = [](json& e) {
          std::string digest = e["hashes"]["sha256"];
          for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          e["hashes"]["sha256"] = digest;
        }},
       "Invalid target hash"},
      {"target too large", {.target_entry = [](json& e) { e["length"] = 8388609; }}, "Release manifest too large"},
      {"target length differs", {.target_entry = [](json& e) { e["length"] = e["length"].get<int>() - 1; }},
       "Response exceeds signed length"},
      {"expired timestamp", {.timestamp = [](json& c) { c["expires"] = "2001-01-01T00:00:00Z"; }},
       "Signed metadata expired; check the clock and update service"},
  };
  for (const auto& c : cases) {
    // Each case publishes version 1 again with different content, which pins left by an earlier
    // case could refuse as a reused version before the intended check is reached.
    fs::remove_all(root_ / "state" / "native-metadata");
    repository_.publish_release(kManifest, 1, c.tweaks);
    EXPECT_EQ(failure(), c.error) << c.name;
  }
}

TEST_F(TrustedChainTest, RefusesChannelsAndPlatformsItDoesNotServe) {
  repository_.publish_release(kManifest, 1);
  EXPECT_EQ(failure_of([&] { load(TargetMode::release, "nightly"); }), "Unsupported update channel");
  json install = testing::default_install_document();
  install["platform"] = "linux-x64";
  testing::write_file(root_ / "state" / "install.json", install.dump());
  // This document lacks test_local as well, yet the platform is reported, so the platform check
  // comes before the one on the server address.
  EXPECT_EQ(failure(), "Unsupported installation platform");
  // Without test_local the loopback server is not allowed.
  testing::write_file(root_ / "state" / "install.json", testing::default_install_document().dump());
  EXPECT_EQ(failure(), "HTTPS is required; loopback HTTP is only available with explicit local-test permission");
}

TEST_F(TrustedChainTest, CatalogModeKeysTheCacheByServerAndChannel) {
  testing::TestHttpServer other_server;
  TestRepository other(other_server);
  const json catalog = {{"tracks", json::array()}};
  repository_.publish(catalog, "catalog.json", 1, 1, 1);
  other.publish(catalog, "catalog.json", 1, 1, 1);
  InstallationContext context = open_installation(root_, true);
  // Comparing with the whole catalog also shows that this mode adds no _raw_hash member.
  EXPECT_EQ(load_trusted_target(context, repository_.url(), "stable", TargetMode::catalog), catalog);
  EXPECT_EQ(load_trusted_target(context, other.url(), "stable", TargetMode::catalog), catalog);
  // The directory name is the SHA-256 of the server address, a newline and the channel, so two
  // servers publishing the same versions keep separate pins.
  for (const std::string& url : {repository_.url(), other.url()}) {
    EXPECT_TRUE(fs::exists(root_ / "state" / "v2-metadata" / sha256_hex(url + "\nstable") / "pins.json")) << url;
  }
  EXPECT_FALSE(fs::exists(root_ / "state" / "native-metadata"));
}

TEST_F(TrustedChainTest, LegacyPinsRejectAnOlderServerTimestamp) {
  const auto legacy = root_ / "state" / "trusted-metadata" / "stable";
  // The old timestamp expired in 2001 but still sets a floor at version 7: a served 6 is a
  // rollback, a 7 with different content is a reuse, and 8 is accepted.
  const json old_timestamp = repository_.sign(
      "timestamp", {{"_type", "timestamp"}, {"spec_version", "1.0"}, {"version", 7}, {"expires", "2001-01-01T00:00:00Z"}});
  testing::write_file(legacy / "timestamp.json", serialise_json(old_timestamp));
  repository_.publish_release(kManifest, 6);
  EXPECT_EQ(failure(), "Metadata rollback rejected: timestamp");
  repository_.publish_release(kManifest, 7);
  EXPECT_EQ(failure(), "Metadata version reused: timestamp");
  repository_.publish_release(kManifest, 8);
  EXPECT_EQ(failure(), "");
}

TEST_F(TrustedChainTest, CancelStopsBeforeTheFirstRequest) {
  repository_.publish_release(kManifest, 1);
  // Set before the load begins, so not even the request for the next root may go out.
  cancel_ = true;
  EXPECT_EQ(failure(), "Operation paused or cancelled");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(cache("pins.json")));
}

// A metadata request is retried as an object is; the 404 that ends rotation
// is final, and a cancel ends the wait for the next attempt.
TEST_F(TrustedChainTest, RetriesAServerErrorUntilCancelled) {
  repository_.publish_release(kManifest, 1);
  // Counts over the whole life of the server, so the numbers checked below add up across both
  // loads.
  const auto requests_for = [&](const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path == "/repo/metadata/stable/" + path;
    return count;
  };
  // A single 503 followed by the normal answer: two requests for the timestamp, while the 404 for
  // 2.root.json is not asked for again.
  server_.misbehave("repo/metadata/stable/timestamp.json", {.statuses = {503}});
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(requests_for("timestamp.json"), 2u);
  EXPECT_EQ(requests_for("2.root.json"), 1u);

  // The callback cancels during the first attempt, so the total rises from two to three and the
  // second 503 is never used.
  server_.misbehave("repo/metadata/stable/timestamp.json", {.statuses = {503, 503}, .on_request = [&] { cancel_ = true; }});
  EXPECT_EQ(failure(), "Operation paused or cancelled");
  EXPECT_EQ(requests_for("timestamp.json"), 3u);
  EXPECT_EQ(read_json_file(root_ / "state" / "update-status.json")["state"], "cancelled");
}

TEST_F(TrustedChainTest, PauseAfterRotationKeepsTheRotatedRootAndStopsBeforeTheTimestamp) {
  repository_.rotate_root();
  repository_.publish_release(kManifest, 1);
  // While the server answers the end of rotation, the application asks for a pause.
  server_.misbehave("repo/metadata/stable/3.root.json", {.on_request = [&] {
                      testing::write_file(root_ / "state" / "control.json", R"({"action":"pause"})");
                    }});
  EXPECT_EQ(failure(), "Operation paused or cancelled");
  EXPECT_EQ(cached_root_version(), 2u);
  // The pins file exists but is empty: the root was stored, and no timestamp has been seen to pin.
  EXPECT_EQ(pins(), json::object());
  EXPECT_EQ(server_.requests().back().path, "/repo/metadata/stable/3.root.json");
  // A pause and a cancel give the same error text; only the state in the status file tells them
  // apart.
  EXPECT_EQ(read_json_file(root_ / "state" / "update-status.json")["state"], "paused");
}

}  // namespace
}  // namespace native_update
