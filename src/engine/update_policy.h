// The user's update choices (state/update-policy.json), the confirmation of a
// Beta that moves the installation to another track
// (state/cross-track-consent.json), and the two read-only reports of the
// engine's policy state: the release view and the status snapshot. Nothing
// here writes a file; the update window writes both documents.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// Whether installing `candidate` moves a layered installation to another
// track. False without loading anything when the installation is not layered
// or the candidate has no `compatibility`.
bool needs_track_change(const InstallationContext& context, const nlohmann::json& candidate);

// Returns when `candidate` stays on the installed track, or when the consent
// names exactly this release (id, sequence, descriptor hash) under the
// policy's current update_revision. Raises "This Beta moves to the new
// application line with the 2.5.2 database changes; confirm it in the update
// window first" otherwise.
void require_cross_track_consent(const InstallationContext& context, const nlohmann::json& candidate);

// The members merged into check and download results: the check report
// (without active_in_stable), the track, the policy and the active channel,
// and, for a candidate with `compatibility`, where it leads and whether a
// track change is confirmed. `candidate` is an empty object when there is none.
// REQUIRES: the installation is layered.
nlohmann::json build_release_view(const InstallationContext& context, const nlohmann::json& candidate);

// The engine's idle state for callers outside an operation: the active
// pointer, the layered state, the policy and the install document's endpoint.
nlohmann::json status_snapshot(const InstallationContext& context);

}  // namespace native_update
