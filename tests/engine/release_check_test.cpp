/*
 * The tests follow an update check from choosing the served release (select_release), through
 * finding a local source for each of its files (plan_release_files), to the reported result
 * (check_for_update). Each one prepares an installation on disk and, where the function needs it,
 * a server with documents to offer, then opens a context and makes the call. Results are judged by
 * the returned JSON or plan, by the error text, and by what the state directory holds afterwards.
 */
#include "engine/release_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "platform/files.h"
#include "support/failure.h"
#include "support/file_images.h"
#include "support/layered_installation.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::application_files;
using testing::ClassicInstallation;
using testing::failure_of;
using testing::manifest_of;
using testing::write_file;

// Probes by taking the lease: failure_of gives an empty text when nothing was thrown. The lease
// obtained is a temporary inside the lambda, so the probe does not hold on to it.
bool lease_is_free(const InstallationContext& context) {
  return failure_of([&] { acquire_lease(context, "state/update.lock"); }).empty();
}

// Each case sets an active release, optionally a record of the highest release seen, and a served
// release. An empty error means the release must be accepted. The order of the rules shows where
// two are broken at once: serving r5 with sequence 6 reuses the active id but is also below the
// recorded 9, and the rollback error wins.
TEST(SelectRelease, EnforcesTheRollbackRulesInOrder) {
  // How the record's manifest_hash relates to the served document: left out, equal to its hash, or
  // a different value.
  enum class Hash { none, served, other };
  struct Highest {
    std::string release_id;
    std::uint64_t sequence;
    Hash hash;
  };
  // The record and the active release both set a floor. With 38 active and 40 recorded, a served
  // 39 is newer than what runs and is still refused. At the recorded sequence itself the id must
  // match, and the hash too if the record has one.
  const struct {
    const char* name;
    std::optional<Highest> highest;
    std::string active_id;
    std::uint64_t active_sequence;
    std::string served_id;
    std::uint64_t served_sequence;
    std::string served_epoch;
    std::string error;
  } cases[] = {
      {"no record, the active release served", std::nullopt, "r1", 1, "r1", 1, "e1", ""},
      {"no record, active sequence under another id", std::nullopt, "r1", 1, "x1", 1, "e1", "Release sequence reused"},
      {"newer release", std::nullopt, "r1", 1, "r2", 2, "e1", ""},
      {"below the active release", std::nullopt, "r5", 5, "r4", 4, "e1", "Release rollback rejected"},
      {"between active and highest", Highest{"r40", 40, Hash::served}, "r38", 38, "r39", 39, "e1",
       "Release rollback rejected"},
      {"highest again, same bytes", Highest{"r5", 5, Hash::served}, "r3", 3, "r5", 5, "e1", ""},
      {"highest again, other bytes", Highest{"r5", 5, Hash::other}, "r3", 3, "r5", 5, "e1", "Release sequence reused"},
      {"highest again, other id", Highest{"r5", 5, Hash::served}, "r3", 3, "x5", 5, "e1", "Release sequence reused"},
      {"bridge record, any bytes", Highest{"r5", 5, Hash::none}, "r3", 3, "r5", 5, "e1", ""},
      {"bridge record, other id", Highest{"r5", 5, Hash::none}, "r3", 3, "x5", 5, "e1", "Release sequence reused"},
      {"active id reused", std::nullopt, "r5", 5, "r5", 6, "e1",
       "Active release identity reused; versions are immutable"},
      {"rollback before identity reuse", Highest{"r9", 9, Hash::served}, "r5", 5, "r5", 6, "e1",
       "Release rollback rejected"},
      {"other data epoch", std::nullopt, "r1", 1, "r2", 2, "e2",
       "Database compatibility epoch changed; use a full installer"},
  };
  for (const auto& c : cases) {
    ClassicInstallation installation;
    installation.activate(c.active_id, c.active_sequence, application_files(c.active_id));
    json served = testing::release_document(c.served_id, c.served_sequence);
    served["data_epoch"] = c.served_epoch;
    // Taken after the epoch is changed, since the hash must cover the document in the form in
    // which it is served.
    const std::string served_hash = sha256_hex(serialise_json(served));
    installation.serve(served);

    const fs::path record = installation.root() / "state" / "highest-stable.json";
    // Stays empty when the case has no record, which is also what the comparison below yields for
    // a missing file.
    std::string before;
    if (c.highest) {
      json document = {{"release_id", c.highest->release_id},
                       {"version", "2.5.0"},
                       {"sequence", c.highest->sequence},
                       {"data_epoch", "e1"}};
      if (c.highest->hash == Hash::served) document["manifest_hash"] = served_hash;
      if (c.highest->hash == Hash::other) document["manifest_hash"] = std::string(64, '0');
      before = serialise_json(document);
      write_file(record, before);
    }

    InstallationContext context = installation.open();
    json selected;
    EXPECT_EQ(failure_of([&] { selected = select_release(context); }), c.error) << c.name;
    if (!c.error.empty()) {
      // A refused release must leave the record byte for byte as it was, or still absent;
      // otherwise a rejected document could move the floor for later checks.
      EXPECT_EQ(fs::exists(record) ? testing::read_file(record) : "", before) << c.name;
      continue;
    }
    EXPECT_EQ(selected.at("release_id"), c.served_id) << c.name;
    // The hash belongs in the saved record, as manifest_hash, and not in the document handed to
    // the caller.
    EXPECT_FALSE(selected.contains("_raw_hash")) << c.name;
    // The record is rewritten from the served release even when its sequence equals the recorded
    // one, so a record that had no hash gains one here.
    const json expected = {{"release_id", c.served_id},
                           {"version", served["version"]},
                           {"sequence", c.served_sequence},
                           {"data_epoch", c.served_epoch},
                           {"manifest_hash", served_hash}};
    EXPECT_EQ(read_json_file(record), expected) << c.name;
  }
}

// Spreads the files of r2 over the active version and the object cache as the table says, then
// checks the source planned for each. A file present in both places is taken from the active
// version, and one with no good copy gets an empty source.
TEST(PlanReleaseFiles, PrefersTheActiveCopyThenTheCache) {
  enum class Where { active, cache, both, neither, corrupt_cache };
  const struct {
    const char* path;
    Where where;
    Where expected;  // active, cache or neither
  } cases[] = {
      {"gui.exe", Where::active, Where::active},
      {"CorvelliumCli.exe", Where::cache, Where::cache},
      {"native-update/Corvellium.exe", Where::both, Where::active},
      {"native-update/CorvelliumUpdater.exe", Where::neither, Where::neither},
      {"data/app.dat", Where::corrupt_cache, Where::neither},
  };
  ClassicInstallation installation;
  testing::ReleaseFiles files = application_files("r2");
  testing::ReleaseFiles active_files;
  const fs::path objects = installation.root() / "cache" / "objects";
  for (testing::ReleaseFile& file : files) {
    for (const auto& c : cases) {
      // Files are matched to rows by path, so the table does not depend on the order of
      // application_files.
      if (file.path != c.path) continue;
      const std::string digest = sha256_hex(file.bytes);
      if (c.where == Where::active || c.where == Where::both) active_files.push_back(file);
      if (c.where == Where::cache || c.where == Where::both) write_file(objects / digest, file.bytes);
      // The wrong content has the right length and sits under the right digest, so only hashing
      // the bytes can tell that the object is unusable.
      if (c.where == Where::corrupt_cache) write_file(objects / digest, std::string(file.bytes.size(), 'x'));
    }
  }
  // A launcher path the table does not list: the active copy is stale, the
  // cache holds it.
  for (testing::ReleaseFile& file : files) {
    // Files without a row of their own get a stale active copy of the correct size, so the plan
    // has to pass over it and go on to the cache.
    bool listed = false;
    for (const auto& c : cases) listed = listed || file.path == c.path;
    if (listed) continue;
    active_files.push_back({file.path, std::string(file.bytes.size(), 'y')});
    write_file(objects / sha256_hex(file.bytes), file.bytes);
  }
  // Clears the r1 directory first, so that the active version holds only the files placed there by
  // this test.
  fs::remove_all(installation.root() / "versions" / "r1");
  testing::write_files(installation.root() / "versions" / "r1", active_files);

  InstallationContext context = installation.open();
  const json release = manifest_of("r2", 2, files);
  const FilePlan plan = plan_release_files(context, release);
  ASSERT_EQ(plan.size(), files.size());
  // The plan keeps the order of the manifest, which lets entry i be compared with file i.
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(plan[i].entry->at("path"), files[i].path);
    // The default covers the files outside the table, whose good copy is in the cache.
    Where expected = Where::cache;
    for (const auto& c : cases) {
      if (files[i].path == c.path) expected = c.expected;
    }
    const fs::path source = expected == Where::active  ? installation.root() / "versions" / "r1" / files[i].path
                            : expected == Where::cache ? objects / sha256_hex(files[i].bytes)
                                                       : fs::path();
    EXPECT_EQ(plan[i].source, source) << files[i].path;
  }
}

// The check, the download and the install each plan the release in one run;
// a file found to match once is hashed again whenever it may have changed.
TEST(PlanReleaseFiles, TrustsAnEarlierMatchOnlyWhileTheFileIsUnchanged) {
  ClassicInstallation installation;
  const testing::ReleaseFiles files = application_files("r2");
  const testing::ReleaseFile& file = files.front();
  // The active r1 is given the very files of r2, so the first plan finds a match in the installed
  // copy although the cache holds one as well.
  installation.activate("r1", 1, files);
  const fs::path installed = installation.root() / "versions" / "r1" / path_from_utf8(file.path);
  const fs::path cached = installation.root() / "cache" / "objects" / sha256_hex(file.bytes);
  write_file(cached, file.bytes);
  // Same length as the real content, so that the rewrites below can keep the file's size.
  const std::string other(file.bytes.size(), 'x');
  const json release = manifest_of("r2", 2, files);
  // One context serves all the steps, so whatever it remembers of an earlier match is still there
  // when a file changes.
  InstallationContext context = installation.open();

  // One after another, in one context.
  const struct {
    const char* name;
    // Runs just before its step's plan, and its effect lasts into later steps. The installed copy
    // is spoiled in the third step and never repaired, so restoring the cache object at the end
    // leads to the cached path, not the installed one.
    std::function<void()> change;
    fs::path expected;
  } steps[] = {
      {"first plan", [] {}, installed},
      {"unchanged", [] {}, installed},
      {"active copy rewritten, same size and time", [&] { testing::rewrite_keeping_size_and_time(installed, other); }, cached},
      {"cache object rewritten too", [&] { testing::rewrite_keeping_size_and_time(cached, other); }, fs::path()},
      {"cache object restored", [&] { testing::rewrite_keeping_size_and_time(cached, file.bytes); }, cached},
  };
  for (const auto& step : steps) {
    step.change();
    // The front entry is the file under test, because the manifest lists files in the same order.
    // Size and time are unchanged after a rewrite, so a match judged by those two alone would
    // return the wrong source.
    EXPECT_EQ(plan_release_files(context, release).front().source, step.expected) << step.name;
  }
}

TEST(CheckForUpdate, ReportsAvailableWithTheBytesToFetch) {
  ClassicInstallation installation;
  // gui.exe is shared with the active release; the rest must be downloaded.
  testing::ReleaseFiles files = application_files("r2");
  // Takes the first file from r1, so its bytes equal the installed ones and it needs no download.
  files[0] = application_files("r1")[0];
  installation.serve(manifest_of("r2", 2, files));

  std::vector<std::string> states;
  InstallationContext context = installation.open();
  // Collects the state of each progress record, so the order of the reports can be checked as well
  // as the final result.
  context.progress_receiver = [&](const json& record) { states.push_back(record.at("state")); };
  const json result = check_for_update(context);

  std::uint64_t install_bytes = 0;
  for (const auto& file : files) install_bytes += file.bytes.size();
  // Only the shared file is subtracted. With files of 10, 20 and 30 bytes and the first one
  // shared, the install size would be 60 and the download 50.
  const std::uint64_t download_bytes = install_bytes - files[0].bytes.size();
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(result.at("release_id"), "r2");
  EXPECT_EQ(result.at("kind"), "application");
  EXPECT_EQ(result.at("notes"), "release r2");
  EXPECT_EQ(result.at("download_bytes"), download_bytes);
  // The total that progress is measured against is the download, not the install size.
  EXPECT_EQ(result.at("total_bytes"), download_bytes);
  EXPECT_EQ(result.at("install_bytes"), install_bytes);
  EXPECT_EQ(result.at("done_bytes"), 0);
  EXPECT_EQ(read_json_file(installation.root() / "state" / "control.json"), json({{"action", ""}}));
  EXPECT_TRUE(lease_is_free(context));
  // A check only works out what would be fetched; it must not start filling the object cache.
  EXPECT_FALSE(fs::exists(installation.root() / "cache"));
}

// Both cases serve the files already installed. Sequence 1 is the active r1 itself and reports
// "current"; sequence 2 becomes r2, which is "available" although not one byte has to be
// downloaded.
TEST(CheckForUpdate, ReportsCurrentAndNothingToFetchForKnownFiles) {
  const struct {
    const char* name;
    std::uint64_t served_sequence;
    std::string state;
    std::uint64_t download_bytes;
  } cases[] = {
      {"the active release", 1, "current", 0},
      {"a newer release of the active files", 2, "available", 0},
  };
  for (const auto& c : cases) {
    ClassicInstallation installation;
    installation.serve(manifest_of("r" + std::to_string(c.served_sequence), c.served_sequence,
                                   application_files("r1")));
    InstallationContext context = installation.open();
    const json result = check_for_update(context);
    EXPECT_EQ(result.at("state"), c.state) << c.name;
    EXPECT_EQ(result.at("download_bytes"), c.download_bytes) << c.name;
    if (c.state == "current") {
      EXPECT_EQ(result.at("release_id"), "r1");
      EXPECT_EQ(result.at("version"), "2.5.1");
      // A current release has nothing to install, so the size is left out instead of being
      // reported as zero.
      EXPECT_FALSE(result.contains("install_bytes"));
      EXPECT_FALSE(result.contains("preserving_legacy_database"));
    } else {
      // The install size counts the release's files whether or not they are already on disk, so it
      // stays above zero while the download is zero.
      EXPECT_GT(result.at("install_bytes").get<std::uint64_t>(), 0u) << c.name;
    }
  }
}

TEST(CheckForUpdate, APauseBeforeThePlanCancelsAndFreesTheLease) {
  ClassicInstallation installation;
  const json manifest = manifest_of("r2", 2, application_files("r2"));
  installation.serve(manifest);
  // The release document is the last request of the selection; the pause
  // arrives after it, so the plan's first control check sees it.
  const std::string target = "repo/targets/stable/" + sha256_hex(serialise_json(manifest)) + ".release.json";
  const fs::path control = installation.root() / "state" / "control.json";
  // The hook writes the pause while the request for the document is being served, which places it
  // inside the running check and not before its start.
  installation.server().misbehave(target, {.on_request = [&] { write_file(control, R"({"action":"pause"})"); }});

  InstallationContext context = installation.open();
  EXPECT_THROW(check_for_update(context), Cancelled);
  // The cancellation leaves as an exception, yet the status file must already say "paused" and the
  // lease must be free again for the next run.
  EXPECT_EQ(read_json_file(installation.root() / "state" / "update-status.json").at("state"), "paused");
  EXPECT_TRUE(lease_is_free(context));
}

TEST(CheckForUpdate, FailsAtOnceWhileTheLeaseIsHeld) {
  ClassicInstallation installation;
  InstallationContext context = installation.open();
  // Held until the test ends, so the check meets a lease that is already taken.
  const InstallationLease held = acquire_lease(context, "state/update.lock");
  EXPECT_EQ(failure_of([&] { check_for_update(context); }),
            "Installation is busy; close the application normally and retry");
  // No request reaches the server, which shows that the lease is taken before anything is fetched.
  EXPECT_EQ(installation.requests_for("/"), 0u);
}

// The same check runs on two installations that differ only in the source schema: with 15 the
// result says the legacy database is being preserved, with 17 it says it is not.
TEST(CheckForUpdate, LayeredCurrentTellsWhetherTheLegacyDatabaseIsKept) {
  const struct {
    int source_schema;
    bool preserving;
  } cases[] = {{15, true}, {17, false}};
  for (const auto& c : cases) {
    testing::TemporaryDirectory directory;
    testing::TestHttpServer server;
    testing::LayeredOrigin origin(server);
    const testing::LayeredInstallation installation(directory.path() / "root", origin.url(), c.source_schema);
    origin.publish_bridge_entry(installation.component().release(testing::LayeredInstallation::kBridgeSequence,
                                                                 json::array({installation.legacy_identity()})),
                                1);
    // The catalog lists no releases, so there is nothing to move to and the legacy release is
    // reported as current.
    origin.publish_catalog("legacy251", "stable", testing::catalog_document("legacy251", "stable", json::array()), 2);

    InstallationContext context = open_installation(installation.root(), true);
    const json result = check_for_update(context);
    EXPECT_EQ(result.at("state"), "current") << c.source_schema;
    EXPECT_EQ(result.at("release_id"), testing::LayeredInstallation::kLegacyId);
    EXPECT_EQ(result.at("preserving_legacy_database"), c.preserving) << c.source_schema;
    EXPECT_EQ(result.at("track"), "legacy251");
    // With no update on offer the result names only the present track.
    EXPECT_FALSE(result.contains("target_track"));
  }
}

}  // namespace
}  // namespace native_update
