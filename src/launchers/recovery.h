// Undoing a journaled launcher replacement.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace native_update {

// REQUIRES: the caller holds the update lease.
//
// Puts back the launchers that the journal in `host_document` replaced, last
// record first: a replacement found at a launcher's place is renamed to
// "<target>.discard-<id>", the previous launcher comes back from its backup,
// and state/launchers.json returns to `previous_launchers` (or is removed
// when that is null or absent). Does nothing without `launcher_files`.
// Running it again on the same journal moves nothing.
//
// Stops, leaving the record it is on and all later-visited ones untouched,
// with "Invalid launcher recovery paths", "Launcher recovery requires the
// original backup", "Launcher changed outside update; recovery stopped" or
// "Launcher backup failed integrity check": it never moves a file it cannot
// account for.
void recover_launchers(const std::filesystem::path& root, const nlohmann::json& host_document);

}  // namespace native_update
