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

// REQUIRES: the caller holds the update lease.
//
// The launcher journal kept as the document at `journal_path`: when it exists
// and its `phase` (default "") is neither "confirmed" nor "rolled_back",
// recover_launchers on it, then the document rewritten with `phase`
// "rolled_back". Raises what recover_launchers raises, and file and JSON
// errors; the document keeps its phase until the launchers are back.
void recover_launcher_journal(const std::filesystem::path& root, const std::filesystem::path& journal_path);

}  // namespace native_update
