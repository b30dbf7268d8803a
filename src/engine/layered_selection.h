// The release a layered installation moves to next, from the signed metadata
// of its origin: a newer bridge release that covers the active release, else
// the eligible candidate with the highest sequence in the catalogs of the
// installation's track ("stable", and "beta" when the user allows Beta).
#pragma once

#include <nlohmann/json.hpp>

#include "engine/installation.h"

namespace native_update {

// Returns the release document to move to, or a copy of the active pointer
// when nothing newer is eligible. Resets and fills context.check_report
// (beta_checked, active_in_stable, beta_candidates) and writes the identity
// pin of every candidate that becomes the best one; both stay as they are when
// a later step fails. Fetches at most three signed targets.
// REQUIRES: the caller holds state/update.lock.
nlohmann::json select_layered_release(InstallationContext& context);

}  // namespace native_update
