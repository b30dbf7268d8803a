// The release a layered installation moves to next, from the signed metadata
// of its origin: a newer bridge release that covers the active release, else
// the eligible candidate with the highest sequence in the catalogs of the
// installation's track ("stable", and "beta" when the user allows Beta).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/installation.h"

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
// schema 2 catalog of the selection's track, platform and `channel` with a
// `candidates` array of at most 128 entries.
void check_layered_catalog(const LayeredSelection& selection, const nlohmann::json& catalog,
                           const std::string& channel);

// Goes through the candidates of a checked catalog in order: each must be a
// valid release manifest of the channel with a unique sequence and a known
// compatibility policy (else the first failure is raised); an eligible one
// newer than the best so far becomes the best, after its identity pin is
// checked and written. Refusals go to the context's log.
void consider_layered_catalog(LayeredSelection& selection, const nlohmann::json& catalog, const std::string& channel);

// Returns the release document to move to, or a copy of the active pointer
// when nothing newer is eligible. Resets and fills context.check_report
// (beta_checked, active_in_stable, beta_candidates) and writes the identity
// pin of every candidate that becomes the best one; both stay as they are when
// a later step fails. Fetches at most three signed targets.
// REQUIRES: the caller holds state/update.lock.
nlohmann::json select_layered_release(InstallationContext& context);

}  // namespace native_update
