// Download of the selected release into the content-addressed object cache
// cache/objects/<sha256>, through resumable partial files <sha256>.part, and
// the record of the prepared release (state/ready.json, and in the layered
// model state/ready-settings.json).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "installation/installation.h"
#include "transport/endpoint.h"

namespace native_update {

// Added to every space requirement of download and install.
inline constexpr std::uint64_t kStagingSpaceMargin = 268'435'456;

// Returns when the volume of the installation root has at least `required` +
// kStagingSpaceMargin bytes available to the caller (compared without
// overflow); raises "Insufficient disk space for a complete staged update"
// otherwise, and when the figure cannot be obtained.
void ensure_staging_space(const InstallationContext& context, std::uint64_t required);

// Where release objects are fetched from: the layered origin (`layered` is
// the layered state, empty for a classic installation), else the install
// document's server; loopback only when both the command line and the
// installation allow it.
UpdateEndpoint object_endpoint(const InstallationContext& context, const nlohmann::json& layered);

// Takes the update lease, clears the control document, selects the release
// again ("No newer release" when it is not newer than the active one),
// requires consent for a track change, plans, checks space once for the new
// objects plus a staged copy of the whole release (and the patches it plans
// to use), then fetches every file without a local source into the cache,
// made from a patch where a delta document offers one against a file at
// hand (engine/delta_download.h), publishing throttled "downloading"
// records. Then writes state/ready.json (and the layered
// state/ready-settings.json), publishes and returns the "ready" result.
//
// On failure: objects already published stay, the partial file in progress
// keeps what arrived, state/ready.json is not touched (unless only
// state/ready-settings.json failed), and the lease is released.
nlohmann::json download_release(InstallationContext& context);

}  // namespace native_update
