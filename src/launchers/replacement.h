// Replacing the installed launcher set with a release's, journaled in the
// caller's transaction document so that recover_launchers can undo it after
// a failure or a crash at any point.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace native_update {

// REQUIRES: the caller holds the update lease.
//
// Returns false, having written nothing, when `manifest`'s files hold none of
// the table's release paths. Otherwise stages verified copies of the
// launchers that differ from the release's below
// state/launcher-transactions/<id>/new/, adds `previous_launchers` (the old
// state/launchers.json or null) and `launcher_files` (one record per changed
// launcher) to `host_document` and writes it to `host_path` before touching
// any launcher, moves each old launcher to .../old/ and the staged one into
// its place, writes state/launchers.json = {release_id, sequence} and returns
// true. Every other member of `host_document` is kept.
//
// Raises "Release contains an incomplete native launcher set" (nothing
// written), "Launcher does not match the verified release manifest", "Staged
// launcher failed verification", "Launcher changed during update", "copy_file:
// Windows error N", publish_file's error, or a file-system or JSON error; what
// it leaves is for recover_launchers to undo.
bool replace_launchers(const std::filesystem::path& root, const std::filesystem::path& version_dir,
                       const nlohmann::json& manifest, nlohmann::json& host_document,
                       const std::filesystem::path& host_path);

}  // namespace native_update
