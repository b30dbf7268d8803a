/*
 * Drives select_layered_release against catalogs served from a loopback origin and compares the
 * release id it returns, or the text of its failure, with what is expected. Each scenario holds
 * one installation and one server; a test publishes a bridge entry and signed catalogs, then
 * selects, and may go on to read the check report, the server's request log or the identity pins
 * on disk. Small functions build valid releases and edit one member at a time, so a case differs
 * from a selectable release only in what it examines. Publishing must come before selecting, and
 * pins written by one selection affect the next in the same scenario.
 */
#include "engine/layered_selection.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "layered/release_hashes.h"
#include "support/failure.h"
#include "support/layered_installation.h"
#include "support/repository.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::LayeredInstallation;
using testing::write_file;
using Edit = std::function<void(json&)>;

// A layered installation on "legacy251" (active: legacy1, sequence 5) and
// its origin on a loopback server.
struct Scenario {
  // The default schema 17 is the one ordinary releases here are accepted on; the migration cases
  // pass 12 or 13 instead.
  explicit Scenario(int database_schema = 17)
      : installation(directory.path() / "root", origin.url(), database_schema) {}

  // Bridge entries and catalogs draw on the same counter, so no two publications of a scenario
  // carry the same version, whichever track or channel they go to.
  void publish_bridge(const json& entry) { origin.publish_bridge_entry(entry, version++); }
  // The plain bridge entry names the active legacy release as its source and has the fixture's own
  // bridge sequence. The catalog cases publish it and still expect an application release, legacy1
  // or an error, so it does not win the selection itself.
  void publish_bridge() {
    publish_bridge(installation.component().release(LayeredInstallation::kBridgeSequence,
                                                    json::array({installation.legacy_identity()})));
  }
  void publish(const std::string& track, const std::string& channel, const json& catalog,
               const testing::PublishTweaks& tweaks = {}) {
    origin.publish_catalog(track, channel, catalog, version++, tweaks);
  }
  // The selected release id, or the failure.
  std::string select() {
    // A new context is opened for every call, so what one selection leaves for the next lies in
    // the installation's files and on the server, not in this object.
    InstallationContext context = open_installation(installation.root(), true);
    std::string outcome;
    const std::string error = failure_of([&] { outcome = select_layered_release(context).at("release_id"); });
    // Copied on failure too: the duplicate sequence case expects an error and still checks that
    // one Beta candidate was counted.
    report = context.check_report;
    // Ids and failure messages share one string, which lets a table row state either outcome in a
    // single column.
    return error.empty() ? outcome : error;
  }
  fs::path pin(const std::string& release_id) const {
    return installation.root() / "state" / "v2-identities" / (release_id + ".json");
  }
  // Searches every request the server has recorded, not just those of the last selection, so a
  // negative answer is meaningful only for the scenario as a whole.
  bool fetched(const std::string& fragment) const {
    for (const auto& request : server.requests()) {
      if (request.path.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  // Declaration order matters: members are constructed from top to bottom, the origin needs the
  // server, and the installation needs both the directory's path and the origin's URL. Destruction
  // runs in reverse, so the directory object outlives the server and the installation.
  testing::TemporaryDirectory directory;
  testing::TestHttpServer server;
  testing::LayeredOrigin origin{server};
  LayeredInstallation installation;
  std::uint64_t version = 1;
  json report;
};

// Takes the document by value, so the caller's copy stays as it was and one base release can serve
// several edits.
json edited(json document, const Edit& edit) {
  edit(document);
  return document;
}
json stable(const std::string& id, std::uint64_t sequence, const Edit& edit = [](json&) {}) {
  return edited(testing::layered_release(id, sequence, "stable", "legacy251"), edit);
}
json beta(const std::string& id, std::uint64_t sequence, const Edit& edit = [](json&) {}) {
  return edited(testing::layered_release(id, sequence, "beta", "legacy251"), edit);
}
// A release of the "current" line that legacy251 installations may take.
json onward(const std::string& id, std::uint64_t sequence, const std::string& channel, bool cross_track = true) {
  json release = testing::layered_release(id, sequence, channel, "current");
  release["compatibility"]["source_tracks"] = {"legacy251"};
  release["compatibility"]["cross_track"] = cross_track;
  return release;
}
// The edit captures its arguments by value because it is kept in case tables and called long after
// this function has returned.
Edit compatibility(const std::string& member, json value) {
  return [=](json& release) { release["compatibility"][member] = value; };
}
Edit without_compatibility(const std::string& member) {
  return [=](json& release) { release["compatibility"].erase(member); };
}
Edit set(const std::string& member, json value) {
  return [=](json& release) { release[member] = value; };
}
// The legacy migration candidate for a schema-12 database.
json migration(const std::string& channel) {
  // Accepted only inside its source range of 10 to 12: the cases below select it on schema 12 and
  // stay on legacy1 on schema 13. As a Beta it is not taken even on schema 12.
  json release = testing::layered_release("mig7", 7, channel, "legacy251");
  release["compatibility"].update({{"migration_required", true},
                                   {"migration", "legacy251-schema17"},
                                   {"target_schema", 17},
                                   {"min_schema", 10},
                                   {"max_schema", 12}});
  return release;
}
// Builds candidates from the highest sequence down to 7, all above the active release's 5. For 128
// the first is 6 + 128 - 0 = 134 and the last 6 + 128 - 127 = 7, hence the expected s134.
json descending(std::uint64_t count) {
  json candidates = json::array();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t sequence = 6 + count - i;
    candidates.push_back(stable("s" + std::to_string(sequence), sequence));
  }
  return candidates;
}

// A JSON array of the given documents (a braced single document would be
// copied, not wrapped).
json list(std::initializer_list<json> items) {
  json array = json::array();
  for (const json& item : items) array.push_back(item);
  return array;
}

// Failures are compared as whole strings, so a change of wording in the product must be made here
// as well.
const std::string kCatalog = "Invalid layered release catalog";
const std::string kCompatibility = "Invalid compatibility policy";

// The active release has sequence 5, so a candidate at 7 is newer and one at 4 is not. An
// unsuitable but well-formed candidate is passed over and legacy1 stays selected, while a
// malformed one fails the whole selection, even if it is withdrawn or too old to be chosen: s4
// without source_tracks is an error, not a skip. Withdrawn entries likewise still count for
// duplicate sequences.
TEST(LayeredSelection, AcrossTracksAndChannels) {
  const struct {
    const char* name;
    bool allow_beta;
    json stable;
    json beta;
    std::string result;  // the selected release id, or the failure
    // Null means the row does not check the report. Rows are filled by position, so one that sets
    // the schema or the catalog edit has to write nullptr here first.
    json report = nullptr;
    int schema = 17;
    // Changes the catalog around the candidates, for rows where the catalog itself must be
    // refused. Left empty elsewhere.
    Edit stable_catalog{};
  } cases[] = {
      {"beta off reads stable only", false, list({stable("s7", 7)}), list({beta("b9", 9)}), "s7", {{"beta_checked", false}}},
      {"beta on: a higher Beta wins", true, list({stable("s7", 7)}), list({beta("b9", 9)}), "b9",
       {{"beta_checked", true}, {"beta_candidates", 1}}},
      {"beta on: the same sequence stays stable", true, list({stable("s7", 7)}), list({beta("b7", 7)}), "s7"},
      {"highest sequence in any order", false, list({stable("s7", 7), stable("s9", 9), stable("s8", 8)}), json::array(), "s9"},
      {"nothing newer", false, list({stable("s5", 5), stable("s4", 4)}), json::array(), "legacy1", {{"beta_checked", false}}},
      {"withdrawn: skipped and not counted", true, list({stable("s7", 7, set("withdrawn", true))}),
       list({beta("b8", 8, set("withdrawn", true)), beta("b6", 6)}), "b6", {{"beta_checked", true}, {"beta_candidates", 1}}},
      {"the active release listed in stable", false,
       list({stable("legacy1", 5, set("version", "2.5.1"))}), json::array(), "legacy1",
       {{"beta_checked", false}, {"active_in_stable", true}}},
      {"the active release withdrawn from stable", false,
       list({stable("legacy1", 5, set("withdrawn", true))}), json::array(), "legacy1", {{"beta_checked", false}}},
      {"requires_beta with beta off", false, list({stable("s7", 7, compatibility("requires_beta", true))}), json::array(),
       "legacy1"},
      {"requires_beta with beta on", true, list({stable("s7", 7, compatibility("requires_beta", true))}), json::array(), "s7"},
      {"onward Beta with beta on", true, json::array(), list({onward("c9", 9, "beta")}), "c9"},
      {"onward Beta without cross_track", true, json::array(), list({onward("c9", 9, "beta", false)}), "legacy1"},
      {"onward release in stable", true, list({onward("c9", 9, "stable")}), json::array(), "legacy1"},
      {"onward Beta not taking legacy251", true, json::array(),
       list({edited(onward("c9", 9, "beta"), compatibility("source_tracks", {"current"}))}), "legacy1"},
      {"source_tracks without the track", false, list({stable("s7", 7, compatibility("source_tracks", {"current"}))}),
       json::array(), "legacy1"},
      {"no migration_required", false, list({stable("s7", 7, without_compatibility("migration_required"))}), json::array(),
       "legacy1"},
      {"target schema differs", false, list({stable("s7", 7, compatibility("target_schema", 16))}), json::array(), "legacy1"},
      {"database below min_schema", false, list({stable("s7", 7, compatibility("min_schema", 18))}), json::array(), "legacy1"},
      {"no max_schema", false, list({stable("s7", 7, without_compatibility("max_schema"))}), json::array(), "legacy1"},
      {"another data epoch", false, list({stable("s7", 7, set("data_epoch", "e2"))}), json::array(), "legacy1"},
      {"legacy migration in stable", false, list({migration("stable")}), json::array(), "mig7", nullptr, 12},
      {"legacy migration in beta", true, json::array(), list({migration("beta")}), "legacy1", nullptr, 12},
      {"legacy migration above its schema range", false, list({migration("stable")}), json::array(), "legacy1", nullptr, 13},
      {"128 candidates", false, descending(128), json::array(), "s134"},
      {"129 candidates", false, descending(129), json::array(), kCatalog},
      {"duplicate sequence, one withdrawn", true, json::array(), list({beta("b8", 8), beta("b8x", 8, set("withdrawn", true))}),
       "Duplicate catalog sequence", {{"beta_checked", true}, {"beta_candidates", 1}}},
      {"unknown compatibility track, withdrawn", false,
       list({stable("s7", 7, [](json& r) { r["withdrawn"] = true; r["compatibility"]["track"] = "Current"; })}), json::array(),
       kCompatibility + "\nTrack \"Current\" is not a known track (known: legacy251, current)"},
      {"no source_tracks", false, list({stable("s4", 4, without_compatibility("source_tracks"))}), json::array(), kCompatibility},
      {"no compatibility", false, list({stable("s7", 7, [](json& r) { r.erase("compatibility"); })}), json::array(),
       "[json.exception.out_of_range.403] key 'compatibility' not found\nDocument: release manifest s7"},
      {"a newer updater required", false, list({stable("s7", 7, set("min_updater", 3))}), json::array(),
       "A newer native updater is required"},
      {"candidate of another channel", false, list({beta("b7", 7)}), json::array(), "Release platform/channel/schema mismatch"},
      {"catalog of another track", false, list({stable("s7", 7)}), json::array(), kCatalog, nullptr, 17,
       set("track", "current")},
      {"catalog of another channel", false, list({stable("s7", 7)}), json::array(), kCatalog, nullptr, 17, set("channel", "beta")},
      {"catalog of another platform", false, list({stable("s7", 7)}), json::array(), kCatalog, nullptr, 17,
       set("platform", "windows7-x64")},
      {"catalog schema 1", false, list({stable("s7", 7)}), json::array(), kCatalog, nullptr, 17, set("schema_version", 1)},
      {"candidates an object", false, list({stable("s7", 7)}), json::array(), kCatalog, nullptr, 17,
       set("candidates", json::object())},
  };
  // Every row gets its own scenario, so no pin, policy or recorded request reaches the next one.
  for (const auto& c : cases) {
    Scenario scenario(c.schema);
    scenario.installation.write_policy(c.allow_beta);
    scenario.publish_bridge();
    json stable_catalog = testing::catalog_document("legacy251", "stable", c.stable);
    // Calling an empty std::function throws, so rows without an edit must skip this.
    if (c.stable_catalog) c.stable_catalog(stable_catalog);
    scenario.publish("legacy251", "stable", stable_catalog);
    // Published even when the policy has Beta off. The request check at the end then shows that
    // the catalog was left unread, not that it was unavailable.
    scenario.publish("legacy251", "beta", testing::catalog_document("legacy251", "beta", c.beta));

    EXPECT_EQ(scenario.select(), c.result) << c.name;
    if (!c.report.is_null()) {
      EXPECT_EQ(scenario.report, c.report) << c.name;
    }
    // Holds for failing rows too: with Beta off, no Beta metadata may be requested whatever
    // happens to the stable catalog.
    EXPECT_EQ(scenario.fetched("v2/legacy251/metadata/beta/"), c.allow_beta) << c.name;
  }
}

// A bridge that is newer and covers the active release is chosen ahead of the catalog: bridge2 at
// sequence 10 wins although s12 is higher. One that does not apply gives way to s12. An entry of
// the wrong kind is an error even at sequence 3, so that check does not depend on the entry being
// newer.
TEST(LayeredSelection, NewerBridgeRelease) {
  // Returns a function rather than a document because the entry needs the installation's component
  // and legacy identity, which exist only once the row's scenario has been built.
  const auto bridge = [](std::uint64_t sequence, const Edit& edit) {
    return [=](const LayeredInstallation& installation) {
      json entry = installation.component().release(sequence, json::array({installation.legacy_identity()}));
      // A separate id tells this entry apart from the bridge already installed. The edit runs
      // afterwards and so has the last word on every member.
      entry["release_id"] = "bridge2";
      edit(entry);
      return entry;
    };
  };
  const struct {
    const char* name;
    std::function<json(const LayeredInstallation&)> entry;
    std::string result;
  } cases[] = {
      {"covers the active release", bridge(10, [](json&) {}), "bridge2"},
      {"lists only other releases", bridge(10, set("source_releases", json::array({{{"release_id", "legacy0"}}}))), "s12"},
      {"not newer than the installed bridge", bridge(6, [](json&) {}), "s12"},
      {"another data epoch", bridge(10, set("data_epoch", "e2")), "s12"},
      {"newer, without source_releases", bridge(10, [](json& e) { e.erase("source_releases"); }),
       "Invalid component source policy"},
      {"an application release", bridge(10, [](json& e) { e.erase("kind"); }), "Legacy entry is not bridge-only"},
      {"not bridge-only and not newer", bridge(3, set("kind", "application")), "Legacy entry is not bridge-only"},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    scenario.publish_bridge(c.entry(scenario.installation));
    scenario.publish("legacy251", "stable", testing::catalog_document("legacy251", "stable", list({stable("s12", 12)})));
    EXPECT_EQ(scenario.select(), c.result) << c.name;
  }
}

// Each row breaks one link of the signing chain around a catalog whose only candidate, s7, would
// otherwise be selectable.
TEST(LayeredSelection, SignedCatalogsOnly) {
  const auto replace_bytes = [](Scenario& scenario) {
    // The served catalog differs from the signed one by one byte.
    const json catalog = testing::catalog_document("legacy251", "stable", list({stable("s7", 7)}));
    // This must serialise to the same bytes as the catalog published in the loop below, because
    // the file name is derived from their digest.
    std::string bytes = serialise_json(catalog);
    const std::string name = "targets/stable/" + sha256_hex(bytes) + ".catalog.json";
    // The name was computed from the intact bytes, and replacing one character keeps the length.
    // Only the content hash can therefore give the change away.
    bytes[bytes.find("s7")] = 't';
    scenario.origin.repository("legacy251", "stable").put(name, bytes);
  };
  const struct {
    const char* name;
    testing::PublishTweaks tweaks;
    std::function<void(Scenario&)> after;
    std::string error;
  } cases[] = {
      {"signed by the root key", {.targets_signers = {testing::test_key("root-1")}}, {},
       "Signature threshold verification failed for targets"},
      {"expired", {.targets = [](json& t) { t["expires"] = "2001-01-01T00:00:00Z"; }}, {},
       "Signed metadata expired; check the clock and update service"},
      {"one byte differs", {}, replace_bytes, "Signed metadata hash mismatch"},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    scenario.publish_bridge();
    scenario.publish("legacy251", "stable", testing::catalog_document("legacy251", "stable", list({stable("s7", 7)})), c.tweaks);
    // Runs after publishing, so that the altered file replaces the one the signed metadata already
    // describes.
    if (c.after) c.after(scenario);
    EXPECT_EQ(scenario.select(), c.error) << c.name;
    // A refused catalog must leave no pin, or an unverified document would fix the identity of s7
    // for later selections.
    EXPECT_FALSE(fs::exists(scenario.pin("s7"))) << c.name;
  }
}

// The steps build on one another in a single scenario: each starts with the pins the earlier ones
// left, so they cannot be reordered or run alone.
TEST(LayeredSelection, IdentityPins) {
  Scenario scenario;
  // Beta has to be on for the first step, where b7 is a Beta release that also sets requires_beta.
  scenario.installation.write_policy(true);
  scenario.publish_bridge();
  // Replaces both channels each time, so a candidate from an earlier step is offered again only if
  // it is passed again. Only its pin remains.
  const auto offer = [&](json stable_candidates, json beta_candidates) {
    scenario.publish("legacy251", "stable", testing::catalog_document("legacy251", "stable", stable_candidates));
    scenario.publish("legacy251", "beta", testing::catalog_document("legacy251", "beta", beta_candidates));
    return scenario.select();
  };
  const auto read_pin = [&](const std::string& id) { return read_json_file(scenario.pin(id)); };

  // The best candidate of each step is pinned, older bests stay pinned.
  const json b7 = beta("b7", 7, compatibility("requires_beta", true));
  EXPECT_EQ(offer(list({stable("s6", 6)}), list({b7})), "b7");
  EXPECT_EQ(read_pin("b7"), identity_pin(b7));
  EXPECT_EQ(read_pin("s6")["sequence"], 6);

  // Promoted to stable without requires_beta: the same release.
  const json promoted = stable("b7", 7);
  EXPECT_EQ(offer(list({promoted}), json::array()), "b7");
  EXPECT_EQ(read_pin("b7"), identity_pin(promoted));

  // A changed document or sequence under the same id is refused; the pin stays.
  EXPECT_EQ(offer(list({stable("b7", 7, set("notes", "other"))}), json::array()), "Layered release identity reused");
  // The id is the same but the sequence goes from 7 to 8, which is refused even though 8 is newer
  // than the active release.
  EXPECT_EQ(offer(list({stable("b7", 8)}), json::array()), "Layered release identity reused");
  EXPECT_EQ(read_pin("b7"), identity_pin(promoted));

  // A pin from before release hashes accepts the promotion through the Beta form.
  write_file(scenario.pin("b7"), serialise_json({{"sequence", 7}, {"hash", descriptor_hash(b7)}}));
  EXPECT_EQ(offer(list({promoted}), json::array()), "b7");
  // Accepting the promotion also brings the old pin up to the present form, so the old one has to
  // be written again before the next check.
  EXPECT_EQ(read_pin("b7"), identity_pin(promoted));
  write_file(scenario.pin("b7"), serialise_json({{"sequence", 7}, {"hash", descriptor_hash(b7)}}));
  // The Beta form excuses only the promotion itself: with other notes the document matches the old
  // pin in neither form.
  EXPECT_EQ(offer(list({stable("b7", 7, set("notes", "other"))}), json::array()), "Layered release identity reused");
}

TEST(LayeredSelection, AnInstallationMovedOnReadsItsNewTrack) {
  Scenario scenario;
  scenario.installation.write_policy(true);
  scenario.publish_bridge();
  const json c9 = onward("c9", 9, "beta");
  scenario.publish("legacy251", "stable", testing::catalog_document("legacy251", "stable", json::array()));
  scenario.publish("legacy251", "beta", testing::catalog_document("legacy251", "beta", list({c9})));
  // Asserted rather than expected, because the rest of the test relies on the pin this selection
  // writes.
  ASSERT_EQ(scenario.select(), "c9");

  // Installed: the pin written by the selection authorises the new track.
  scenario.installation.activate(c9);
  json next = testing::layered_release("c10", 10, "stable", "current");
  scenario.publish("current", "stable", testing::catalog_document("current", "stable", list({next})));
  scenario.publish("current", "beta", testing::catalog_document("current", "beta", json::array()));
  // The legacy251 catalogs are still being served, but c10 is offered only on the current track,
  // so this result shows that the installation now reads that track.
  EXPECT_EQ(scenario.select(), "c10");
  // Zero candidates with beta_checked true means the empty Beta catalog was read, not skipped. The
  // extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(scenario.report, (json{{"beta_checked", true}, {"beta_candidates", 0}}));
}

}  // namespace
}  // namespace native_update
