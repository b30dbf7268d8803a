// The release a layered installation moves to next, from the signed metadata
// of its origin: a newer bridge release that covers the active release, else
// the eligible candidate with the highest sequence in the catalogs of the
// installation's track ("stable", and "beta" when the user allows Beta).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// What one selection run works from, read once at its start, and the best
// release found so far (the active pointer to begin with).
struct LayeredSelection {
  InstallationContext& context;
  std::string platform;
  std::string track;
  bool allow_beta;
  nlohmann::json active;
  std::uint64_t active_sequence;
  std::int64_t database_schema;
  nlohmann::json best;
  std::uint64_t best_sequence;
};

// Raises "Invalid layered release catalog" unless the verified `catalog` is a
// schema 2 catalog of `track`, `platform` and `channel` with a `candidates`
// array of at most 128 entries.
void check_layered_catalog(const nlohmann::json& catalog, const std::string& track, const std::string& platform,
                           const std::string& channel);

// The checks by which one candidate fails its whole catalog, the same for
// every installation: a valid release manifest of `platform` and `channel`
// (paths judged below `versions`), a sequence not in `seen` (then added to it)
// and a compatibility policy of a known track with a `source_tracks` array.
// Raises the first failure; returns the candidate's sequence.
std::uint64_t check_catalog_candidate(const nlohmann::json& candidate, const std::string& platform,
                                      const std::string& channel, const std::filesystem::path& versions,
                                      std::unordered_set<std::uint64_t>& seen);

// Goes through the candidates of a checked catalog in order: each must pass
// check_catalog_candidate (else the first failure is raised); an eligible one
// newer than the best so far becomes the best, after its identity pin is
// checked and written. Refusals go to the context's log.
void consider_layered_catalog(LayeredSelection& selection, const nlohmann::json& catalog, const std::string& channel);

// Raises unless the origin's bridge entry (its classic beta release document)
// is a valid release manifest of `platform` on "beta" of the kind
// "updater_bridge" ("Legacy entry is not bridge-only"): what every layered
// installation requires of it before comparing it with its active release.
void check_bridge_entry(const nlohmann::json& entry, const std::string& platform,
                        const std::filesystem::path& versions);

// Returns the release document to move to, or a copy of the active pointer
// when nothing newer is eligible. Resets and fills context.check_report
// (beta_checked, active_in_stable, beta_candidates) and writes the identity
// pin of every candidate that becomes the best one; both stay as they are when
// a later step fails. Fetches at most three signed targets.
// REQUIRES: the caller holds state/update.lock.
nlohmann::json select_layered_release(InstallationContext& context);

}  // namespace native_update
