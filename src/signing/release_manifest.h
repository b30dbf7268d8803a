// Structural validation of a release manifest (release.json), which bounds
// everything installing the release can do: identity, version, notes, the file
// list, path shapes, digests, total size and the entry points.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace native_update {

// The updater protocol level of this updater; a manifest whose min_updater is
// higher cannot be installed.
inline constexpr unsigned kUpdaterProtocolLevel = 2;

// "release manifest <release_id>", without the id when it is no text: how a
// failure names the manifest.
std::string release_manifest_name(const nlohmann::json& manifest);

// Returns normally when `manifest` is a release for `platform` and `channel`
// that every later step may trust; otherwise raises the first failure in this
// order: "Release platform/channel/schema mismatch", "Invalid release
// identity/sequence", "A newer native updater is required", "Invalid
// application version", "Release notes too large", "Invalid release file
// count", then per file the path errors of join_relative, "Duplicate/colliding
// release paths", "File/directory collision", the digest errors of
// decode_hex_exact and "Release exceeds size limit", and last "Release is
// missing application entrypoints". Missing or mistyped members raise
// MisshapenDocument naming "release manifest <release_id>", or "Invalid
// integer: " + member. No side effects;
// linear in the number of files.
//
// The paths are checked as they will lie on disk, below
// `versions_directory`/<release_id> (the installation's versions directory),
// so the verdict depends on the manifest and the installation, never on the
// process's current directory. A caller without an installation passes a
// directory of its own.
void validate_release_manifest(const nlohmann::json& manifest, std::string_view platform,
                               std::string_view channel, const std::filesystem::path& versions_directory);

}  // namespace native_update
