/*
 * Checks what the update policy functions read out of the state directory and how it decides
 * consent, track changes, the release view and the status snapshot. Tests write or remove JSON
 * documents under the root's state directory, then call the function under test on a context
 * opened from that root. Consent joins three documents: the candidate release,
 * cross-track-consent.json and update-policy.json must agree on release, sequence, descriptor hash
 * and policy revision. The release view adds a fourth source, the check report held by the context
 * itself, so its tests keep one context and set the report on it.
 */
#include "engine/update_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/state_files.h"
#include "foundation/text.h"
#include "layered/release_hashes.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/layered_installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::LayeredInstallation;
using testing::write_file;

// Every refusal in the consent table gives this same text, whether the consent is absent, names
// another release or was given under another revision. The comparison is exact, so a change of
// wording must be made here too.
const std::string kNotConfirmed =
    "This Beta moves to the new application line with the 2.5.2 database changes; confirm it in the update window first";

// A Beta on "current" for the installation on "legacy251".
json cross_track_beta() {
  json release = testing::layered_release("cur9", 9, "beta", "current");
  release["compatibility"]["source_tracks"] = {"legacy251"};
  release["compatibility"]["cross_track"] = true;
  release["compatibility"]["requires_beta"] = true;
  // The consent table changes this value in the candidate after the consent was made, and the
  // consent must still hold: the minimum updater is not part of what descriptor_hash covers.
  release["min_updater"] = 2;
  return release;
}

void write_state(const fs::path& root, const std::string& name, const json& document) {
  write_file(root / "state" / name, serialise_json(document));
}

// The hash is computed from the release as passed in, so a descriptor field changed afterwards
// voids the consent, while a field the hash leaves out does not. The revision ties the consent to
// the policy it was given under.
json consent_for(const json& release, std::uint64_t revision) {
  return {{"release_id", release["release_id"]},
          {"sequence", release["sequence"]},
          {"hash", descriptor_hash(release)},
          {"update_revision", revision}};
}

class UpdatePolicyTest : public ::testing::Test {
 protected:
  // Opens the installation anew at each call, so a test can change the state files first and then
  // ask for a context.
  InstallationContext context() const { return open_installation(root_, false); }

  // The order of these three members matters: each is initialised from the one before it, and
  // destruction runs backwards, so the directory outlives the installation inside it.
  testing::TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
  LayeredInstallation installation_{root_, "https://updates.invalid/"};
};

TEST_F(UpdatePolicyTest, ReadStateOrEmpty) {
  const InstallationContext installation = context();
  // Only an absent file reads as an empty object. The two cases below exist but cannot be read,
  // and must fail rather than pass for a policy with nothing set.
  EXPECT_EQ(read_state_or_empty(installation, "state/update-policy.json"), json::object());
  // The trailing comma makes this invalid JSON.
  write_file(root_ / "state" / "update-policy.json", "{\"allow_beta\": true,}");
  EXPECT_NE(failure_of([&] { read_state_or_empty(installation, "state/update-policy.json"); }), "");
  fs::remove(root_ / "state" / "update-policy.json");
  // The file had to be removed first, because a directory cannot be created over it. A directory
  // under the file's name exists and so must not count as an absent file.
  fs::create_directories(root_ / "state" / "update-policy.json");
  EXPECT_NE(failure_of([&] { read_state_or_empty(installation, "state/update-policy.json"); }), "");
}

TEST_F(UpdatePolicyTest, CrossTrackConsent) {
  const json beta = cross_track_beta();
  using Setup = std::function<void(const fs::path& root)>;
  // Builds a setup step that writes a consent changed by edit, next to a policy with the given
  // revision. With no edit and the default, both sides say revision 5 and the consent is valid, so
  // each case spoils one thing only.
  const auto consent = [](std::function<void(json&)> edit, std::uint64_t policy_revision = 5) -> Setup {
    // Captures by value because the returned function runs later in the loop, when edit and
    // policy_revision of this call are gone.
    return [=](const fs::path& root) {
      // Made from the unedited Beta, not from the case's candidate. This lets the cases with a
      // changed minimum updater or a withdrawn release test an old consent against a newer
      // document.
      json document = consent_for(cross_track_beta(), 5);
      edit(document);
      write_state(root, "cross-track-consent.json", document);
      // A missing revision in the consent counts as 0: with the member erased there and 0 written
      // here, the two agree and the consent is accepted.
      write_state(root, "update-policy.json", {{"allow_beta", true}, {"update_revision", policy_revision}});
    };
  };
  json same_track = testing::layered_release("leg7", 7, "stable", "legacy251");
  json raised_updater = beta;
  raised_updater["min_updater"] = 1;
  json withdrawn = beta;
  withdrawn["withdrawn"] = true;
  const struct {
    const char* name;
    Setup setup;
    json candidate;
    // Empty when the candidate must be let through.
    std::string error;
  } cases[] = {
      {"no consent file", [](const fs::path&) {}, beta, kNotConfirmed},
      {"consent for this release", consent([](json&) {}), beta, ""},
      {"consent survives a new minimum updater", consent([](json&) {}), raised_updater, ""},
      {"consent void once withdrawn", consent([](json&) {}), withdrawn, kNotConfirmed},
      {"another release", consent([](json& c) { c["release_id"] = "cur8"; }), beta, kNotConfirmed},
      {"another sequence", consent([](json& c) { c["sequence"] = 8; }), beta, kNotConfirmed},
      {"another descriptor", consent([](json& c) { c["hash"] = std::string(64, '0'); }), beta, kNotConfirmed},
      {"given under revision 4, policy now 5", consent([](json& c) { c["update_revision"] = 4; }), beta, kNotConfirmed},
      {"no revision in either", consent([](json& c) { c.erase("update_revision"); }, 0), beta, ""},
      {"same track needs no consent", [](const fs::path&) {}, same_track, ""},
      {"no compatibility needs no consent", [](const fs::path&) {}, testing::release_document("x9", 9), ""},
      {"unreadable consent", [](const fs::path& root) { write_file(root / "state/cross-track-consent.json", "{"); },
       beta, "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"
             "\nDamaged file left unchanged: " + path_to_utf8(root_ / "state" / "cross-track-consent.json")},
  };
  for (const auto& c : cases) {
    // The cases share one root, so both files of the previous case must go before the next setup.
    // Removing a file that is not there is no error.
    fs::remove(root_ / "state/cross-track-consent.json");
    fs::remove(root_ / "state/update-policy.json");
    c.setup(root_);
    const std::string failure = failure_of([&] { require_cross_track_consent(context(), c.candidate); });
    // A damaged file's message goes on with a hint line, checked with the reader.
    EXPECT_EQ(failure.substr(0, c.error.empty() ? failure.size() : failure.rfind('\n')), c.error) << c.name;
  }
}

TEST_F(UpdatePolicyTest, TrackChangeNeedsALayeredInstallationAndCompatibility) {
  EXPECT_TRUE(needs_track_change(context(), cross_track_beta()));
  EXPECT_FALSE(needs_track_change(context(), testing::layered_release("leg7", 7, "stable", "legacy251")));
  // A release without compatibility names no track to move to, so it is no track change. When
  // compatibility is there and only its track is missing, as in the next case, it does count as
  // one.
  json without = cross_track_beta();
  without.erase("compatibility");
  EXPECT_FALSE(needs_track_change(context(), without));
  json no_track = cross_track_beta();
  no_track["compatibility"].erase("track");
  EXPECT_TRUE(needs_track_change(context(), no_track));

  // Without layered.json the installation has no track of its own. The same Beta then needs
  // neither a track change nor a consent, although no consent file exists.
  fs::remove(root_ / "state" / "layered.json");
  EXPECT_FALSE(needs_track_change(context(), cross_track_beta()));
  EXPECT_EQ(failure_of([&] { require_cross_track_consent(context(), cross_track_beta()); }), "");
}

TEST_F(UpdatePolicyTest, ReleaseView) {
  InstallationContext installation = context();
  // No selection has run on this context: no Beta members, the defaults.
  EXPECT_EQ(build_release_view(installation, json::object()),
            (json{{"track", "legacy251"}, {"allow_beta", false}, {"active_channel", "stable"}, {"active_beta", false}}));

  // The candidate without compatibility adds nothing.
  installation.check_report = {{"beta_checked", true}, {"beta_candidates", 2}, {"active_in_stable", true}, {"other", 1}};
  // Written after the context was opened, yet the view below must show allow_beta as true: the
  // policy is read when the view is built, not kept from opening.
  installation_.write_policy(true, 5);
  const json plain = build_release_view(installation, testing::release_document("x9", 9));
  // Members of the check report pass through, even one the view does not know, such as other. The
  // exception is active_in_stable, which only helps to work out active_beta.
  EXPECT_EQ(plain, (json{{"beta_checked", true},
                         {"beta_candidates", 2},
                         {"other", 1},
                         {"track", "legacy251"},
                         {"allow_beta", true},
                         {"active_channel", "stable"},
                         {"active_beta", false}}));

  const json beta = cross_track_beta();
  json view = build_release_view(installation, beta);
  EXPECT_EQ(view["channel"], "beta");
  EXPECT_EQ(view["target_track"], "current");
  EXPECT_EQ(view["cross_track"], true);
  EXPECT_EQ(view["requires_beta"], true);
  EXPECT_EQ(view["migration_required"], false);
  // No consent has been written yet.
  EXPECT_EQ(view["cross_track_confirmed"], false);

  // Revision 5 matches the policy written above, so the same candidate on the same context now
  // counts as confirmed.
  write_state(root_, "cross-track-consent.json", consent_for(beta, 5));
  EXPECT_EQ(build_release_view(installation, beta)["cross_track_confirmed"], true);

  json same_track = testing::layered_release("leg7", 7, "stable", "legacy251");
  same_track.erase("channel");
  // Only the track is left, so the expectations below show the defaults: channel stable, no
  // cross-track move, no migration. The consent for cur9 is still on disk and must not confirm
  // this release.
  same_track["compatibility"] = {{"track", "legacy251"}};
  view = build_release_view(installation, same_track);
  EXPECT_EQ(view["channel"], "stable");
  EXPECT_EQ(view["cross_track"], false);
  EXPECT_EQ(view["cross_track_confirmed"], false);
  EXPECT_EQ(view["migration_required"], false);
}

TEST_F(UpdatePolicyTest, ActiveChannelAndActiveBeta) {
  json beta_release = testing::layered_release("app7", 7, "beta", "legacy251");
  json no_compatibility = beta_release;
  no_compatibility.erase("compatibility");
  json no_channel = beta_release;
  no_channel.erase("channel");
  const struct {
    const char* name;
    json record;  // null: the active release has no record
    bool active_in_stable;
    std::string channel;
    bool active_beta;
    bool layered = true;  // false: only the snapshot applies
  } cases[] = {
      {"legacy release without a record", nullptr, false, "stable", false},
      {"beta layered release", beta_release, false, "beta", true},
      {"beta release the stable catalog lists", beta_release, true, "beta", false},
      {"record without channel", no_channel, false, "stable", false},
      {"classic record without compatibility", no_compatibility, false, "stable", false, false},
  };
  for (const auto& c : cases) {
    // Each case activates its own release, so each gets a fresh installation and none inherits the
    // active release of another.
    testing::TemporaryDirectory directory;
    const LayeredInstallation installation(directory.path() / "root", "https://updates.invalid/");
    // A null record leaves the fixture's legacy release active.
    if (!c.record.is_null()) installation.activate(c.record);
    if (!c.layered) fs::remove(installation.root() / "state" / "layered.json");
    InstallationContext opened = open_installation(installation.root(), false);
    EXPECT_EQ(status_snapshot(opened)["active_channel"], c.channel) << c.name;
    // A classic installation is checked through the snapshot alone.
    if (!c.layered) continue;
    // The channel comes from the active release's record, but active_beta also depends on the
    // catalog: a beta release that the stable catalog lists keeps channel beta and is no longer an
    // active Beta.
    if (c.active_in_stable) opened.check_report = {{"active_in_stable", true}};
    const json view = build_release_view(opened, json::object());
    EXPECT_EQ(view["active_channel"], c.channel) << c.name;
    EXPECT_EQ(view["active_beta"], c.active_beta) << c.name;
    EXPECT_FALSE(view.contains("active_in_stable")) << c.name;
  }
}

TEST_F(UpdatePolicyTest, StatusSnapshot) {
  installation_.write_policy(true);
  // The whole object is compared, so a member added to the snapshot fails here until it is listed.
  EXPECT_EQ(status_snapshot(context()), (json{{"state", "idle"},
                                              {"active", installation_.legacy_identity()},
                                              {"layered", true},
                                              {"track", "legacy251"},
                                              {"initial_track", "legacy251"},
                                              {"allow_beta", true},
                                              {"active_channel", "stable"},
                                              {"engine", "native-cpp"},
                                              {"base_url", ""},
                                              {"platform", "windows-x64"}}));

  // A classic installation: not layered, no policy, no platform named.
  testing::TemporaryDirectory directory;
  const fs::path classic = directory.path() / "classic";
  testing::make_installation(classic, {{"protocol", 1}, {"base_url", "https://updates.invalid/app/"}});
  const json snapshot = status_snapshot(open_installation(classic, false));
  EXPECT_EQ(snapshot["layered"], false);
  EXPECT_EQ(snapshot["track"], "");
  EXPECT_EQ(snapshot["initial_track"], "");
  EXPECT_EQ(snapshot["allow_beta"], false);
  EXPECT_EQ(snapshot["base_url"], "https://updates.invalid/app/");
  // The configuration names no platform, so this is the default.
  EXPECT_EQ(snapshot["platform"], "windows-x64");
  EXPECT_EQ(snapshot["active"]["release_id"], "r1");

  // The pointer is valid JSON, but a sequence of 0 is refused with an error instead of being
  // reported as the active release.
  write_file(classic / "state" / "active.json", "{\"release_id\": \"r1\", \"sequence\": 0, \"data_epoch\": \"e1\"}");
  EXPECT_EQ(failure_of([&] { status_snapshot(open_installation(classic, false)); }), "Invalid active installation pointer");
}

}  // namespace
}  // namespace native_update
