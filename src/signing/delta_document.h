// The delta document a release may have beside its release document: the
// target CHANNEL/delta.json of the same signed targets metadata (served as
// targets/CHANNEL/HASH.delta.json), listing binary patches that turn a file
// of an earlier release into a file of this one:
//
//   {"schema_version": 1, "release_id": "...",
//    "patches": [{"path": "...",
//                 "source": {"size": N, "sha256": "..."},
//                 "target": {"size": N, "sha256": "..."},
//                 "patch":  {"size": N, "sha256": "..."}}, ...]}
//
// Each patch is served as objects/<patch sha256>. An entry proves nothing by
// itself: the file a patch produces is held against the release's own entry.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"
#include "transport/endpoint.h"

namespace native_update {

inline constexpr const char* kDeltaDocumentName = "delta.json";

// Raises "Invalid delta document" unless `document` has the layout above:
// `schema_version` 1, `patches` an array whose entries have a text `path`
// and `source`, `target` and `patch` objects, each with an unsigned `size`
// and a `sha256` of 64 lower-case hexadecimal digits. Other members are
// ignored.
void check_delta_document(const nlohmann::json& document);

// For load_trusted_target while context.delta_patches is set: when the
// verified `targets` (signed.targets) name CHANNEL/delta.json, fetches it
// bounded by its signed length, checks its length and digest, its layout,
// and appends its patches to context.delta_patches. Any failure but a
// cancel is logged and leaves delta_patches as it was, so that the release
// is downloaded as if it had no delta document.
void collect_delta_patches(InstallationContext& context, const UpdateEndpoint& endpoint, const nlohmann::json& targets,
                           const std::string& channel);

}  // namespace native_update
