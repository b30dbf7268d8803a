/*
 * Checks the two hashes that identify a release and the two comparisons built on them. The
 * descriptor hash changes when a release is promoted or withdrawn, while the release hash stays
 * the same, so the latter can recognise a release throughout its life. The tests start from one
 * fixed document with known hashes, change one member at a time and see which result follows. A
 * further comparison links a stable release to a descriptor hash stored while it was still in
 * beta.
 */
#include "layered/release_hashes.h"

#include <gtest/gtest.h>

#include <functional>

namespace native_update {
namespace {
using nlohmann::json;

// A Beta release on "current"; its hashes were computed once with Python's
// hashlib over its canonical bytes (sorted members, no white space, raw UTF-8).
json fixed_release() {
  // Changing any hashed member here makes both constants below wrong. The notes contain accented
  // letters, quotes and a backslash, so the escaping and the raw UTF-8 output are covered too.
  return {{"schema_version", 1},
          {"platform", "windows-x64"},
          {"release_id", "r7"},
          {"sequence", 7},
          {"channel", "beta"},
          {"min_updater", 2},
          {"withdrawn", false},
          {"version", "2.5.7"},
          {"data_epoch", "e1"},
          {"notes", "Beta \xC3\xA9t\xC3\xA9 \"quoted\" \\ path"},
          {"files", json::array({{{"path", "gui.exe"}, {"size", 3}, {"sha256", std::string(64, 'a')}}})},
          {"compatibility",
           {{"track", "current"},
            {"source_tracks", {"legacy251"}},
            {"requires_beta", true},
            {"cross_track", true},
            {"target_schema", 17}}}};
}
// Being computed independently, these values also catch a mistake in the canonical form, which
// comparing two results of the same code would miss.
constexpr const char* kDescriptorHash = "2855f78fac77156f44e3373ce2262623032428de4311fd48ebfdd33a8e344323";
constexpr const char* kReleaseHash = "da5680770e86cd0f5630854e4eba2c4ebd7adaef722057055e03aee102711ebb";

using Edit = std::function<void(json&)>;

TEST(ReleaseHashes, FixedDocument) {
  EXPECT_EQ(descriptor_hash(fixed_release()), kDescriptorHash);
  EXPECT_EQ(release_hash(fixed_release()), kReleaseHash);
}

// The rows settle three groups. min_updater is in neither hash; channel, withdrawn and
// requires_beta are in the descriptor hash only; notes, file digests and cross_track are in both.
// Moving a member between groups would invalidate hashes already stored in pins.
TEST(ReleaseHashes, WhichMembersEachHashCovers) {
  const struct {
    const char* name;
    Edit edit;
    bool descriptor_changes;
    bool release_changes;
  } cases[] = {
      {"min_updater raised", [](json& r) { r["min_updater"] = 3; }, false, false},
      {"min_updater removed", [](json& r) { r.erase("min_updater"); }, false, false},
      {"promoted to stable", [](json& r) { r["channel"] = "stable"; }, true, false},
      {"withdrawn", [](json& r) { r["withdrawn"] = true; }, true, false},
      {"requires_beta removed", [](json& r) { r["compatibility"].erase("requires_beta"); }, true, false},
      {"notes changed", [](json& r) { r["notes"] = "other"; }, true, true},
      {"file digest changed", [](json& r) { r["files"][0]["sha256"] = std::string(64, 'b'); }, true, true},
      {"cross_track changed", [](json& r) { r["compatibility"]["cross_track"] = false; }, true, true},
      {"member order is irrelevant", [](json& r) { json copy = json::parse(r.dump()); r = copy; }, false, false},
  };
  for (const auto& c : cases) {
    json release = fixed_release();
    c.edit(release);
    // Compares "has it changed" with the expected flag, so a hash that wrongly stays the same
    // fails just like one that wrongly changes.
    EXPECT_EQ(descriptor_hash(release) != kDescriptorHash, c.descriptor_changes) << c.name;
    EXPECT_EQ(release_hash(release) != kReleaseHash, c.release_changes) << c.name;
  }
}

// A pin written during beta holds a descriptor hash that no longer fits after promotion, because
// channel and perhaps requires_beta have changed. The match must therefore hold whether the pinned
// beta had requires_beta true, false or absent.
TEST(ReleaseHashes, BetaFormOfAStableRelease) {
  // The fixed release as published on stable, in the three forms a Beta pin
  // may have been written for.
  const auto stable = [](Edit edit) {
    // Sets the channel before applying the edit, so the row's change is made to the stable form.
    json release = fixed_release();
    release["channel"] = "stable";
    edit(release);
    return release;
  };
  json requires_false = fixed_release();
  requires_false["compatibility"]["requires_beta"] = false;
  json requires_absent = fixed_release();
  requires_absent["compatibility"].erase("requires_beta");
  const struct {
    const char* name;
    // The descriptor hash as a pin would have stored it, taken from one of the three beta forms.
    std::string stored;
    json release;
    // False for a release that is still beta, although its own descriptor hash equals the stored
    // one, so this check does not replace a direct comparison. A missing or malformed
    // compatibility member also gives false and must not throw.
    bool matches;
  } cases[] = {
      {"requires_beta dropped on promotion", kDescriptorHash, stable([](json& r) { r["compatibility"].erase("requires_beta"); }),
       true},
      {"requires_beta kept", kDescriptorHash, stable([](json&) {}), true},
      {"pinned with requires_beta false", descriptor_hash(requires_false),
       stable([](json& r) { r["compatibility"]["requires_beta"] = true; }), true},
      {"pinned without requires_beta", descriptor_hash(requires_absent), stable([](json&) {}), true},
      {"min_updater changed too", kDescriptorHash, stable([](json& r) { r["min_updater"] = 1; }), true},
      {"other notes", kDescriptorHash, stable([](json& r) { r["notes"] = "x"; }), false},
      {"still beta", kDescriptorHash, fixed_release(), false},
      {"no compatibility", kDescriptorHash, stable([](json& r) { r.erase("compatibility"); }), false},
      {"compatibility not an object", kDescriptorHash, stable([](json& r) { r["compatibility"] = "current"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_beta_form(c.stored, c.release), c.matches) << c.name;
}

// Two documents are the same release when id, sequence and contents agree; promotion and
// withdrawal do not count as a difference.
TEST(ReleaseHashes, SameRelease) {
  const auto changed = [](Edit edit) {
    json release = fixed_release();
    edit(release);
    return release;
  };
  const struct {
    const char* name;
    json other;
    bool same;
  } cases[] = {
      {"identical", fixed_release(), true},
      {"promoted and withdrawn", changed([](json& r) { r["channel"] = "stable"; r["withdrawn"] = true; }), true},
      {"another sequence", changed([](json& r) { r["sequence"] = 8; }), false},
      {"another id", changed([](json& r) { r["release_id"] = "r8"; }), false},
      {"other contents", changed([](json& r) { r["version"] = "2.5.8"; }), false},
      {"no compatibility", changed([](json& r) { r.erase("compatibility"); }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_release(fixed_release(), c.other), c.same) << c.name;
    // Repeats the comparison with the arguments swapped, so the result must not depend on which
    // side lacks a member or has the changed value.
    EXPECT_EQ(same_release(c.other, fixed_release()), c.same) << c.name;
  }
}

}  // namespace
}  // namespace native_update
