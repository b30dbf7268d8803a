/*
 * Chooses the release a layered installation should move to. select_layered_release gathers the
 * installation's state into one LayeredSelection and returns the origin's bridge entry at once
 * when that applies; otherwise it reads the stable catalog and, if allowed, the beta one. A
 * candidate is validated, tested by eligible and pinned, and its sequence then becomes the bar for
 * later candidates in both catalogs. Invalid documents raise and end the selection, while
 * unsuitable candidates are logged and passed over. With nothing eligible, the active pointer
 * itself is the result.
 */
#include "engine/layered_selection.h"

#include <algorithm>
#include <string>

#include "database/location.h"
#include "engine/update_policy.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "layered/layered_state.h"
#include "layered/release_hashes.h"
#include "layered/tracks.h"
#include "signing/release_manifest.h"
#include "signing/trusted_chain.h"

namespace native_update {
namespace {

// Inclusive: a catalog of 128 candidates passes, one of 129 is refused before its candidates are
// looked at.
constexpr std::size_t kMaxCandidates = 128;
constexpr const char* kLegacyMigration = "legacy251-schema17";
constexpr std::int64_t kLegacyMigrationSchema = 17;

// The origin's Beta release, which on a layered origin is the bridge
// component: returned when it is newer than both the active release and the
// bridge that converted the installation, and lists the active release.
bool newer_bridge_covers_active(LayeredSelection& selection, const json& layered, json& entry) {
  entry = load_trusted_target(selection.context, required_text(layered, "origin"), "beta", TargetMode::release);
  entry.erase("_raw_hash");
  // Checked before the sequences are compared, so an invalid entry raises even when it is too old
  // to be chosen.
  check_bridge_entry(entry, selection.platform, join_relative(selection.context.root, "versions"));

  const std::uint64_t sequence = read_unsigned(entry, "sequence");
  // Equal is not newer: with the active release at 40 and bridge_sequence 45, an entry at 45 is
  // refused and one at 46 goes on.
  if (sequence <= selection.active_sequence || sequence <= read_unsigned(layered, "bridge_sequence") ||
      entry.at("data_epoch") != selection.active.at("data_epoch")) {
    return false;
  }
  // Reached only by a newer entry of the same data epoch; an older one may lack the list without
  // raising.
  if (!has_member(entry, "source_releases") || !entry["source_releases"].is_array()) {
    throw Error("Invalid component source policy");
  }
  const json& sources = entry["source_releases"];
  // Compares whole JSON values: a source covers the active release only if it equals the active
  // pointer in every member.
  return std::find(sources.begin(), sources.end(), selection.active) != sources.end();
}

json fetch_catalog(LayeredSelection& selection, const json& layered, const std::string& channel) {
  // Nothing is put between the origin and "v2/", so the stored origin must bring its own trailing
  // slash.
  const std::string url = required_text(layered, "origin") + "v2/" + selection.track + "/";
  json catalog = load_trusted_target(selection.context, url, channel, TargetMode::catalog);
  check_layered_catalog(catalog, selection.track, selection.platform, channel);
  return catalog;
}

// Whether `candidate` may move the installation (steps e to j); its
// compatibility has been checked already.
bool eligible(const LayeredSelection& selection, const std::string& channel, const json& candidate,
              std::uint64_t sequence) {
  // The const operator[] does not check for a missing key, so this and source_tracks below rely on
  // check_catalog_candidate having run first.
  const json& compatibility = candidate["compatibility"];
  // Both comparisons are strict: with 10 active and 12 already chosen, another 12 is passed over
  // and 13 is taken.
  if (optional_flag(candidate, "withdrawn") || sequence <= selection.active_sequence ||
      sequence <= selection.best_sequence) {
    return false;
  }
  const json& source_tracks = compatibility["source_tracks"];
  if (std::find(source_tracks.begin(), source_tracks.end(), json(selection.track)) == source_tracks.end()) return false;

  const std::string target_track = required_text(compatibility, "track");
  const bool same_track = target_track == selection.track;
  // The only track change: a Beta that moves a legacy installation onward.
  const bool allowed_track_change = selection.allow_beta && channel == "beta" && selection.track == kLegacyTrack &&
                                    target_track == kCurrentTrack && optional_flag(compatibility, "cross_track");
  if (!same_track && !allowed_track_change) return false;
  // Matters for stable candidates, as the beta catalog is not read without allow_beta.
  if (optional_flag(compatibility, "requires_beta") && !selection.allow_beta) return false;

  const std::int64_t schema = selection.database_schema;
  // The default here is false, so an absent migration_required cannot make a legacy migration. A
  // database at schema 12 qualifies, as does one at 17; 18 or a negative schema does not.
  const bool legacy_migration = compatibility.value("migration_required", false) && same_track &&
                                selection.track == kLegacyTrack && channel == "stable" &&
                                optional_text(compatibility, "migration") == kLegacyMigration &&
                                optional_integer(compatibility, "target_schema", -1) == kLegacyMigrationSchema &&
                                schema >= 0 && schema <= kLegacyMigrationSchema;
  // Without the member a migration is assumed, so only the legacy one passes.
  if (compatibility.value("migration_required", true) && !legacy_migration) return false;

  // An absent max_schema reads as -1 and refuses a database at schema 0 or above, while an absent
  // min_schema sets no lower bound for it. At schema 17, a range of 15 to 18 passes.
  if (optional_integer(compatibility, "min_schema", -1) > schema ||
      optional_integer(compatibility, "max_schema", -1) < schema) {
    return false;
  }
  // Without the legacy migration the release must target exactly the schema the database has now,
  // since nothing would convert it.
  if (!legacy_migration && optional_integer(compatibility, "target_schema", -1) != schema) return false;
  return candidate.at("data_epoch") == selection.active.at("data_epoch");
}

// A release id names one release for the life of the installation: a pin
// written earlier accepts only the same sequence and the same contents, up to
// promotion to stable and withdrawal.
void pin_identity(const LayeredSelection& selection, const json& candidate) {
  const json pin = identity_pin(candidate);
  const std::filesystem::path path = identity_pin_path(selection.context, required_text(candidate, "release_id"));
  if (path_exists(path)) {
    const json existing = read_json_file(path);
    // A different sequence is a conflict whatever the hashes say.
    bool conflict = read_unsigned(existing, "sequence") != pin["sequence"].get<std::uint64_t>();
    if (!conflict && optional_text(existing, "hash") != pin["hash"].get<std::string>()) {
      // A differing hash alone does not decide: a pin with release_hash is judged by that, one
      // without it by matches_beta_form.
      const bool same_contents =
          has_member(existing, "release_hash")
              ? optional_text(existing, "release_hash") == pin["release_hash"].get<std::string>()
              : matches_beta_form(optional_text(existing, "hash"), candidate);
      conflict = !same_contents;
    }
    if (conflict) throw Error("Layered release identity reused");
  }
  // Written even when an earlier pin agreed, so a pin without release_hash gains one. A conflict
  // has raised by now and leaves the old pin untouched.
  write_json_file(path, pin);
}

// For the log only: eligible() decides.
std::string refusal_reason(const LayeredSelection& selection, const json& candidate, std::uint64_t sequence) {
  // These tests follow the order of the first ones in eligible; keep the two in step, or the log
  // names the wrong reason.
  if (optional_flag(candidate, "withdrawn")) return "withdrawn";
  if (sequence <= selection.active_sequence) return "not newer than the active release";
  if (sequence <= selection.best_sequence) return "a later candidate is already chosen";
  return "not compatible with this installation (track, channel, database schema or data epoch)";
}

std::uint64_t count_not_withdrawn(const json& candidates) {
  // Eligibility plays no part, so the count can include candidates that are later passed over.
  return static_cast<std::uint64_t>(std::count_if(candidates.begin(), candidates.end(), [](const json& candidate) {
    return !optional_flag(candidate, "withdrawn");
  }));
}

}  // namespace

void check_layered_catalog(const json& catalog, const std::string& track, const std::string& platform,
                           const std::string& channel) {
  const bool valid = optional_integer(catalog, "schema_version", 0) == 2 && optional_text(catalog, "track") == track &&
                     optional_text(catalog, "channel") == channel && optional_text(catalog, "platform") == platform &&
                     has_member(catalog, "candidates") && catalog["candidates"].is_array() &&
                     catalog["candidates"].size() <= kMaxCandidates;
  if (!valid) throw Error("Invalid layered release catalog");
}

std::uint64_t check_catalog_candidate(const json& candidate, const std::string& platform, const std::string& channel,
                                      const std::filesystem::path& versions, std::unordered_set<std::uint64_t>& seen) {
  validate_release_manifest(candidate, platform, channel, versions);
  const std::uint64_t sequence = read_unsigned(candidate, "sequence");
  // A repeat raises even if one of the two is withdrawn: sequences 7, 8, 7 fail at the third
  // candidate.
  if (!seen.insert(sequence).second) throw Error("Duplicate catalog sequence");
  std::string target_track;
  // The lambda returns a reference into `candidate`, not a copy. Reading the track inside it makes
  // a missing or non-text track fail within reading_document, which has the manifest's name.
  const json& compatibility = reading_document(release_manifest_name(candidate), [&]() -> const json& {
    const json& policy = candidate.at("compatibility");
    target_track = policy.at("track").get<std::string>();
    return policy;
  });
  if (!is_known_track(target_track)) throw Error("Invalid compatibility policy" + unknown_track_line(target_track));
  // An empty array passes here; eligible then refuses the candidate, as no source track matches.
  if (!has_member(compatibility, "source_tracks") || !compatibility["source_tracks"].is_array()) {
    throw Error("Invalid compatibility policy");
  }
  return sequence;
}

void consider_layered_catalog(LayeredSelection& selection, const json& catalog, const std::string& channel) {
  // Fresh for each catalog, so the same sequence may stand in both stable and beta.
  std::unordered_set<std::uint64_t> seen;
  const std::filesystem::path versions = join_relative(selection.context.root, "versions");
  for (const json& candidate : catalog["candidates"]) {
    const std::uint64_t sequence = check_catalog_candidate(candidate, selection.platform, channel, versions, seen);
    // Noted before eligible runs, because the active release is never newer than itself and would
    // be skipped below.
    if (channel == "stable" && sequence == selection.active_sequence &&
        candidate.at("release_id") == selection.active.at("release_id") && !optional_flag(candidate, "withdrawn")) {
      selection.context.check_report["active_in_stable"] = true;
    }
    if (!eligible(selection, channel, candidate, sequence)) {
      log_decision(selection.context,
                   "candidate " + required_text(candidate, "release_id") + " on " + channel + " passed over: " +
                       refusal_reason(selection, candidate, sequence));
      continue;
    }
    // Pinned before it becomes the best, so reused identities raise first. Candidates overtaken
    // later keep their pins: with 10 active, the order 11, 12 pins both, while 12, 11 pins only
    // 12.
    pin_identity(selection, candidate);
    selection.best = candidate;
    selection.best_sequence = sequence;
  }
}

void check_bridge_entry(const json& entry, const std::string& platform, const std::filesystem::path& versions) {
  validate_release_manifest(entry, platform, "beta", versions);
  if (optional_text(entry, "kind") != "updater_bridge") throw Error("Legacy entry is not bridge-only");
}

json select_layered_release(InstallationContext& context) {
  const json layered = load_layered_state(context);
  const bool allow_beta = optional_flag(read_state_or_empty(context, "state/update-policy.json"), "allow_beta");
  const std::string track = required_text(layered, "track");
  const json active = read_active_pointer(context);
  const std::uint64_t active_sequence = read_unsigned(active, "sequence");
  const std::int64_t database_schema = database_user_version(context);

  // Replaces the whole report, so it must come before the catalogs add their members to it.
  context.check_report = {{"beta_checked", allow_beta}};
  LayeredSelection selection{.context = context,
                      .platform = required_text(context.install_document, "platform"),
                      .track = track,
                      .allow_beta = allow_beta,
                      .active = active,
                      .active_sequence = active_sequence,
                      .database_schema = database_schema,
                      .best = active,
                      .best_sequence = active_sequence};

  json bridge_entry;
  // A bridge that applies wins before any catalog is fetched, however new the candidates there may
  // be.
  if (newer_bridge_covers_active(selection, layered, bridge_entry)) return bridge_entry;

  // Stable goes first, so a beta candidate with the same sequence as the chosen stable one loses.
  for (const std::string channel : {"stable", "beta"}) {
    if (channel == "beta" && !selection.allow_beta) continue;
    const json catalog = fetch_catalog(selection, layered, channel);
    if (channel == "beta") context.check_report["beta_candidates"] = count_not_withdrawn(catalog["candidates"]);
    consider_layered_catalog(selection, catalog, channel);
  }
  return selection.best;
}

}  // namespace native_update
