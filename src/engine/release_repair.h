// Repair of what is installed: the active release's version directory, the
// directory whose launchers are installed, and the launchers themselves,
// checked against their signed records and, where they differ, restored from
// verified copies in journaled transactions of their own. The database, the
// active pointer and the release ids are never touched: a release id keeps
// naming one set of contents.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// A version directory being restored: {id, release_id, set_aside, phase},
// phase "staging" (a complete copy is being made in staging/<id>),
// "switching" (the copy is complete and durable; the damaged directory moves
// to `set_aside`, the copy to versions/<release_id>), then "confirmed", or
// "rolled_back" when a recovery dropped a copy still being made.
inline constexpr const char* kVersionRepairJournal = "state/version-repair.json";
// Launchers being restored: the host document of the launcher replacement,
// {release_id, phase "replacing", previous_launchers, launcher_files}, then
// "confirmed", or "rolled_back" when a recovery undid it.
inline constexpr const char* kLauncherRepairJournal = "state/launcher-repair.json";
// Damaged directories are moved below this, never deleted.
inline constexpr const char* kDamagedVersions = "versions/.damaged";

// Takes the update and launch leases ("Application is running; close it
// normally before repairing" while an application runs from versions/),
// completes or undoes an interrupted repair, then checks the active
// release and the release whose launchers are installed (the layered
// state's bridge component, else the release state/launchers.json names)
// against their native-release records, and the installed launchers against
// the launcher release's entries. A release without a record is not checked
// (the log says so).
//
// A directory that differs is restored: its files gathered from the
// directory itself, the object cache or the update server (by the digest and
// size of the record, on up to 8 connections), staged complete in
// staging/<id>, verified and flushed; then the damaged directory is moved to
// versions/.damaged/<release_id>-<n> and the copy into its place. Launchers
// that differ are replaced with the launcher release's, journaled in
// state/launcher-repair.json; state/launchers.json keeps its content.
//
// Returns {state: "verified" or "repaired", release_id: the active release,
// restored: paths below the root of the files put back, set_aside: paths of
// the unlisted files moved away, kept: the directories the damaged ones were
// moved to}, also published. Publishes "verifying_installation" and, while
// fetching, throttled "repairing" records with total_bytes and done_bytes.
//
// Raises "Cannot restore damaged file <path> of release <id>: <why>" when an
// object cannot be fetched, leaving the installed files as they were; other failures after a journal exists are completed
// or undone by recover_release_repair before they reach the caller.
nlohmann::json repair_installed_release(InstallationContext& context);

// REQUIRES: the caller holds the update and launch leases.
//
// A version repair left in "staging" becomes "rolled_back" (nothing
// installed had changed; its staging directory stays). One left in
// "switching" is completed: whichever of its two moves had not happened is
// made, and it becomes "confirmed". A launcher repair left in "replacing" is
// undone (recover_launchers) and becomes "rolled_back". The next
// repair_installed_release checks everything again.
void recover_release_repair(InstallationContext& context);

// The releases the installation runs or may be put back to: active,
// application, launcher and updater records, the layered state's source and
// bridge components, and the release an unfinished or finished transaction
// or bridge would restore.
std::set<std::string> releases_in_use(const InstallationContext& context);

// "versions/.damaged/<release_id>-<n>" with the smallest n from 1 that names
// nothing yet.
std::string damaged_directory_name(const InstallationContext& context, const std::string& release_id);

}  // namespace native_update
