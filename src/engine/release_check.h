// The release check: which release the installation moves to next, which of
// its files are already on disk, and the answer published as a status record.
// Download and install select and plan again under their own leases.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// One file of a release and where a verified copy of it already lies.
struct PlannedFile {
  // The release's {path, size, sha256}, inside the release the plan was made
  // from, which must outlive the plan (a moved release keeps its entries).
  const nlohmann::json* entry;
  // Empty when the file must be downloaded. Native text: a path object holds
  // each element too, which 20,000 of them would pay for in megabytes.
  std::filesystem::path::string_type source;
};
using FilePlan = std::vector<PlannedFile>;

// The release document to move to. Layered: select_layered_release. Classic:
// the channel's signed release.json, validated and held against the
// highest-release record state/highest-<channel>.json and the active release
// ("Release rollback rejected", "Active release identity reused; versions are
// immutable", "Release sequence reused", "Database compatibility epoch
// changed; use a full installer"); only once it passes is the record
// rewritten to name it. Returned without `_raw_hash`. May be the active
// release itself.
// REQUIRES: the caller holds state/update.lock.
nlohmann::json select_release(InstallationContext& context);

// One element per file of `release`, in order: the active version's copy when
// it matches the entry, else cache/objects/<sha256> when that matches, else
// no source. Runs control_check before each file. Writes nothing.
// REQUIRES: the caller holds state/update.lock.
FilePlan plan_release_files(InstallationContext& context, const nlohmann::json& release);
// The plan points into the release: a temporary one would leave it dangling.
FilePlan plan_release_files(InstallationContext& context, nlohmann::json&& release) = delete;

// plan_release_files, with the copies of `installed_dir` (a version
// directory) in place of the active version's.
FilePlan plan_release_files_from(InstallationContext& context, const nlohmann::json& release,
                                 const std::filesystem::path& installed_dir);
FilePlan plan_release_files_from(InstallationContext& context, nlohmann::json&& release,
                                 const std::filesystem::path& installed_dir) = delete;

// Sum of `size` over the plan; with `missing_only`, over files without a
// source.
std::uint64_t plan_bytes(const FilePlan& plan, bool missing_only);

// Takes the update lease, clears the control document, publishes "checking",
// selects and, for a newer release, plans; publishes and returns "available"
// or "current" (layered: with the release view). The lease is released on
// every path; a failure publishes nothing after "checking".
nlohmann::json check_for_update(InstallationContext& context);

}  // namespace native_update
