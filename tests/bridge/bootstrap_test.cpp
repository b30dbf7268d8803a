/*
 * Runs the application bootstrap against a temporary installation and a local HTTP server, and
 * judges it by the files it leaves in the state directory. Each case first has prepare() write the
 * bridge, policy, layered state and request and publish the matching metadata; run() then opens
 * the installation and performs the bootstrap. The request file shows the outcome as a phase, the
 * transaction file what is to be started, and the active file which release is in use. The cases
 * cover refusal before any work, acceptance of the installed release, a successful install and a
 * failed one.
 */
#include "bridge/bootstrap.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/state_files.h"
#include "layered/bridge_policy.h"
#include "support/failure.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/layered_installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::LayeredInstallation;

// A bridged installation on legacy251 whose bridge allows the bootstrap with
// `minimums` as its bootstrap_min_sequences, and a pending request; the
// layered server offers `candidates` on the stable catalog.
class BootstrapTest : public ::testing::Test {
  // Public: the cases below arrange the fixture through lambdas.
 public:
  // Can be called repeatedly in one test: it writes the request as pending again and publishes
  // under new versions. `change` runs after the two bootstrap fields are set, so it can override
  // them.
  void prepare(const json& minimums, const json& candidates = json::array(),
               const std::function<void(json&)>& change = {}) {
    const json sources = json::array({testing::bridge_source(installation_.legacy_manifest(), "legacy251")});
    const testing::BridgeComponent component =
        testing::bridge_component(LayeredInstallation::kBridgeId, sources, [&](json& bridge) {
          bridge["bootstrap_application"] = true;
          bridge["bootstrap_min_sequences"] = minimums;
          if (change) change(bridge);
        });
    component.write(installation_.component_dir());
    // The counter rises before each publication: the first prepare() uses versions 1 and 2, the
    // next 3 and 4, so republished metadata never reuses a number.
    origin_.publish_bridge_entry(
        component.release(LayeredInstallation::kBridgeSequence, json::array({installation_.legacy_identity()})),
        ++metadata_version_);
    origin_.publish_catalog("legacy251", "stable", testing::catalog_document("legacy251", "stable", candidates),
                            ++metadata_version_);
    installation_.write_policy(false, 1);
    installation_.write_layered_state(installation_.layered_state());
    write_request("pending", LayeredInstallation::kBridgeId);
  }
  void write_request(const std::string& phase, const std::string& bridge_id) const {
    write_json_file(request_path(),
                    {{"phase", phase}, {"bridge_id", bridge_id}, {"source", installation_.legacy_identity()}});
  }
  fs::path request_path() const { return installation_.root() / "state" / "bootstrap.json"; }
  json request() const { return read_json_file(request_path()); }
  json transaction() const { return read_json_file(installation_.root() / "state" / "transaction.json"); }
  // Opens the installation afresh, so the context is built from the files as the case has just
  // arranged them.
  json run() {
    InstallationContext context = open_installation(installation_.root(), true);
    return run_bootstrap(context);
  }

  // The order of these members matters: origin_ is built on server_, and installation_ needs both
  // the directory's path and the origin's URL.
  testing::TemporaryDirectory directory_;
  testing::TestHttpServer server_;
  testing::LayeredOrigin origin_{server_};
  LayeredInstallation installation_{directory_.path() / "root", origin_.url()};
  std::uint64_t metadata_version_ = 0;
};

TEST_F(BootstrapTest, IsPendingOnlyWhilePendingOrWorking) {
  // Opened once, before any request exists. The answers below can only change if bootstrap_pending
  // reads the request file on each call.
  const InstallationContext context = open_installation(installation_.root(), true);
  EXPECT_FALSE(bootstrap_pending(context)) << "no request";
  for (const auto& [phase, pending] : {std::pair{"pending", true}, {"working", true}, {"installed", false},
                                       {"confirmed", false}, {"failed", false}}) {
    write_request(phase, LayeredInstallation::kBridgeId);
    EXPECT_EQ(bootstrap_pending(context), pending) << phase;
  }
}

TEST_F(BootstrapTest, RefusalsBeforeStartingLeaveTheRequestAsItWas) {
  const struct {
    const char* name;
    std::function<void(BootstrapTest&)> arrange;
    const char* error;
  } cases[] = {
      {"not layered", [](BootstrapTest& t) { fs::remove(t.installation_.root() / "state" / "layered.json"); },
       "Component transition is not complete"},
      {"bridge without bootstrap",
       [](BootstrapTest& t) {
         t.prepare(json::object(), json::array(), [](json& bridge) { bridge["bootstrap_application"] = false; });
       },
       "Signed bridge does not authorize application bootstrap"},
      {"request of another bridge", [](BootstrapTest& t) { t.write_request("pending", "bridge0"); },
       "Bootstrap component identity changed"},
  };
  for (const auto& c : cases) {
    // Restores what the previous case damaged, such as the removed layered.json, so that each
    // refusal has a single cause.
    prepare({{"legacy251", 5}});
    c.arrange(*this);
    // Read after arrange, because the last case rewrites the request itself. Comparing the raw
    // text also catches a rewrite that keeps the same values.
    const std::string before = testing::read_file(request_path());
    EXPECT_EQ(failure_of([&] { run(); }), c.error) << c.name;
    EXPECT_EQ(testing::read_file(request_path()), before) << c.name;
  }
}

// The installation is current on the legacy release (sequence 5): it is the
// maintenance application only when the track's minimum is set and reached.
TEST_F(BootstrapTest, CurrentInstallationIsAcceptedByTheTracksMinimumSequence) {
  // With the installed sequence at 5, a minimum of 6 refuses and 5 or 4 accepts. A missing entry,
  // a zero and an entry for another track all count as no minimum.
  const struct {
    json minimums;
    bool accepted;
  } cases[] = {
      {json::object(), false},      {{{"legacy251", 0}}, false}, {{{"current", 1}}, false},
      {{{"legacy251", 6}}, false},  {{{"legacy251", 5}}, true},  {{{"legacy251", 4}}, true},
  };
  constexpr const char* kMissing = "Compatible maintenance application is missing; original application retained";
  for (const auto& c : cases) {
    // Without this, the journal of one accepted case could satisfy the checks of the next even if
    // that run wrote none.
    fs::remove(installation_.root() / "state" / "transaction.json");
    prepare(c.minimums);
    // In a refused case run() raises before the comparison is made, so the inner check matters
    // only for accepted ones.
    const std::string error = failure_of([&] { EXPECT_EQ(run().at("state"), "current"); });
    const json record = request();
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.minimums;
      EXPECT_EQ(record.at("phase"), "installed");
      EXPECT_EQ(record.at("target"), LayeredInstallation::kLegacyId);
      const json journal = transaction();
      // The journal keeps the whole active record as previous but only a release id as target.
      // Here both name the legacy release, since nothing new was installed.
      EXPECT_EQ(journal.at("previous"), read_json_file(installation_.root() / "state" / "active.json"));
      EXPECT_EQ(journal.at("target"), LayeredInstallation::kLegacyId);
      EXPECT_EQ(journal.at("phase"), "awaiting_startup");
      EXPECT_EQ(journal.at("startup_only"), true);
      EXPECT_FALSE(journal.at("id").get<std::string>().empty());
    } else {
      EXPECT_EQ(error, kMissing) << c.minimums;
      EXPECT_EQ(record.at("phase"), "failed");
      EXPECT_EQ(record.at("message"), kMissing);
      // A refusal must leave no journal, as there is nothing to start.
      EXPECT_FALSE(fs::exists(installation_.root() / "state" / "transaction.json")) << c.minimums;
    }
  }
}

TEST_F(BootstrapTest, AnAvailableReleaseIsInstalledAndBecomesTheTarget) {
  const testing::ReleaseFiles files = testing::fake_release_files("l2");
  json release = testing::layered_release("l2", 7, "stable", "legacy251");
  // The entries are derived from the same files that the server is given, so the listing and the
  // served objects agree.
  release["files"] = testing::file_entries(files);
  origin_.put_objects(files);
  // The minimum of 9 rules out the installed sequence 5, so the bootstrap has to turn to the
  // offered release. That one is expected to install although its own sequence is 7.
  prepare({{"legacy251", 9}}, json::array({release}));

  const json result = run();
  EXPECT_EQ(result.at("state"), "completed");
  EXPECT_EQ(result.at("release_id"), "l2");
  EXPECT_EQ(request().at("phase"), "installed");
  EXPECT_EQ(request().at("target"), "l2");
  EXPECT_EQ(read_json_file(installation_.root() / "state" / "active.json").at("release_id"), "l2");
  EXPECT_EQ(transaction().at("phase"), "awaiting_startup");
}

TEST_F(BootstrapTest, AFailedInstallIsRecordedAndTheLegacyApplicationStaysActive) {
  // Differs from the successful case only in catalog_ok, so the failure comes from the content of
  // the release and not from a missing object or an unmet minimum.
  const testing::ReleaseFiles files = testing::fake_release_files("l2", {{"catalog_ok", false}});
  json release = testing::layered_release("l2", 7, "stable", "legacy251");
  release["files"] = testing::file_entries(files);
  origin_.put_objects(files);
  prepare({{"legacy251", 9}}, json::array({release}));

  const std::string error = failure_of([&] { run(); });
  EXPECT_NE(error, "");
  EXPECT_EQ(request().at("phase"), "failed");
  // The request must carry the very text that was raised, so the recorded reason and the reported
  // one cannot differ.
  EXPECT_EQ(request().at("message"), error);
  // Compares the whole record, not just the release id, to show that the failed install left no
  // partial change in it.
  EXPECT_EQ(read_json_file(installation_.root() / "state" / "active.json"), installation_.legacy_identity());
  EXPECT_TRUE(fs::exists(installation_.root() / "state" / "layered.json"));
}

}  // namespace
}  // namespace native_update
