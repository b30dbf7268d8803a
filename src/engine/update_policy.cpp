/*
 * Compares a candidate release with the installed layered state, blocks a track change that lacks
 * a matching consent, and builds two JSON reports from the same documents. State is read again on
 * each call and nothing is kept, so an answer holds only for the files as they stood then.
 * require_cross_track_consent is the gate and raises; build_release_view runs that same gate and
 * turns its error into a false member, so report and gate follow one rule.
 */
#include "engine/update_policy.h"

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "layered/layered_state.h"
#include "layered/release_hashes.h"

namespace native_update {
namespace {

constexpr const char* kPolicyFile = "state/update-policy.json";
constexpr const char* kConsentFile = "state/cross-track-consent.json";

// An optional unsigned member read with the default 0.
std::uint64_t unsigned_or_zero(const json& document, const char* member) {
  return has_member(document, member) ? read_unsigned(document, member) : 0;
}

// The channel of the active release: the `channel` of its native-release
// record when that record is a layered release document, else "stable".
std::string active_channel(const InstallationContext& context, const json& active) {
  const json record =
      read_state_or_empty(context, "state/native-releases/" + required_text(active, "release_id") + ".json");
  // The presence of `compatibility` marks a layered release document. A record without it, an
  // empty one included, counts as stable whatever other members it has.
  if (has_member(record, "compatibility")) return record.value("channel", std::string("stable"));
  return "stable";
}

}  // namespace

bool needs_track_change(const InstallationContext& context, const json& candidate) {
  if (!path_exists(join_relative(context.root, kLayeredStateFile)) || !has_member(candidate, "compatibility")) {
    return false;
  }
  const std::string track = required_text(load_layered_state(context), "track");
  return track != optional_text(candidate["compatibility"], "track");
}

void require_cross_track_consent(const InstallationContext& context, const json& candidate) {
  // A candidate that stays on the track returns here, so an old consent document left on disk has
  // no influence on it.
  if (!needs_track_change(context, candidate)) return;
  const json consent = read_state_or_empty(context, kConsentFile);
  const json policy = read_state_or_empty(context, kPolicyFile);
  // All four must agree. The descriptor hash ties the consent to one exact descriptor, so a
  // candidate with the same id and sequence but other contents needs a new confirmation. The
  // revision lets a policy change end an earlier consent: one given at update_revision 3 no longer
  // counts once the policy says 4. A revision absent on both sides reads as 0 and matches.
  const bool valid = optional_text(consent, "release_id") == required_text(candidate, "release_id") &&
                     unsigned_or_zero(consent, "sequence") == read_unsigned(candidate, "sequence") &&
                     optional_text(consent, "hash") == descriptor_hash(candidate) &&
                     unsigned_or_zero(policy, "update_revision") == unsigned_or_zero(consent, "update_revision");
  if (!valid) {
    throw Error(
        "This Beta moves to the new application line with the 2.5.2 database changes; confirm it in the update window "
        "first");
  }
}

json build_release_view(const InstallationContext& context, const json& candidate) {
  const json layered = load_layered_state(context);
  const json policy = read_state_or_empty(context, kPolicyFile);
  const std::string channel = active_channel(context, read_active_pointer(context));

  // A copy, so removing active_in_stable leaves the context's report whole; active_beta below
  // still reads the flag from there.
  json view = context.check_report;
  view.erase("active_in_stable");
  view["track"] = required_text(layered, "track");
  view["allow_beta"] = optional_flag(policy, "allow_beta");
  view["active_channel"] = channel;
  // A beta release that has also reached stable is not reported as beta: channel "beta" with
  // active_in_stable set gives false.
  view["active_beta"] = channel == "beta" && !optional_flag(context.check_report, "active_in_stable");

  if (has_member(candidate, "compatibility")) {
    const json& compatibility = candidate["compatibility"];
    const std::string target_track = optional_text(compatibility, "track");
    // Uses the track stored in the view above, so that member must be set before this block.
    const bool cross_track = target_track != view["track"].get<std::string>();
    view["channel"] = candidate.value("channel", std::string("stable"));
    view["target_track"] = target_track;
    view["cross_track"] = cross_track;
    view["requires_beta"] = optional_flag(compatibility, "requires_beta");
    view["migration_required"] = optional_flag(compatibility, "migration_required");
    bool confirmed = false;
    if (cross_track) {
      try {
        // Any Error from the gate, also one raised while reading a document, leaves `confirmed`
        // false. Exceptions of other types, such as those of the JSON library, still reach the
        // caller.
        require_cross_track_consent(context, candidate);
        confirmed = true;
      } catch (const Error&) {
        // An unconfirmed track change is reported, not raised.
      }
    }
    // Also false when the track does not change, so it has meaning only together with cross_track.
    view["cross_track_confirmed"] = confirmed;
  }
  return view;
}

json status_snapshot(const InstallationContext& context) {
  const json active = read_active_pointer(context);
  const json layered = load_layered_state(context);
  const json policy = read_state_or_empty(context, kPolicyFile);
  const json& install = context.install_document;
  // The layered members are read as optional here, unlike in build_release_view, because an empty
  // layered state is a valid answer and is reported as layered false.
  return {{"state", "idle"},
          {"active", active},
          {"layered", !layered.empty()},
          {"track", optional_text(layered, "track")},
          {"initial_track", optional_text(layered, "initial_track")},
          {"allow_beta", optional_flag(policy, "allow_beta")},
          {"active_channel", active_channel(context, active)},
          {"engine", "native-cpp"},
          {"base_url", optional_text(install, "base_url")},
          {"platform", install.value("platform", std::string("windows-x64"))}};
}

}  // namespace native_update
