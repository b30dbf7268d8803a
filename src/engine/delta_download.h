// Delta updates: a file the release download must fetch is made instead from
// a file already on disk and a binary patch that a signed delta document
// (signing/delta_document.h) offers, when that is smaller than the file.
// The file made is held against the release's own entry like a downloaded
// one; whatever goes wrong on the way, the file is fetched whole instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"
#include "engine/release_check.h"
#include "platform/http.h"
#include "transport/download.h"
#include "transport/endpoint.h"

namespace native_update {

// select_release, collecting in `patches` (an array) the entries of every
// delta document that the trusted metadata it reads names.
nlohmann::json select_release_with_patches(InstallationContext& context, nlohmann::json& patches);

struct PlannedPatch {
  std::string path;                              // the release path, for the log
  nlohmann::json patch;                          // {size, sha256} of the patch object
  std::filesystem::path::string_type source;     // a verified copy of the patch's source
};
// By the digest of the file each patch makes.
using PatchPlan = std::map<std::string, PlannedPatch>;

// For each file of `plan` without a local source, the smallest of `patches`
// for its path, size and digest that is smaller than the file and whose
// source the installation holds: the active version's file at that path,
// else the cache object named by the source's digest, either matching the
// source's size and digest as plan_release_files matches files. Logs each
// choice and runs control_check before each file. Writes nothing.
// REQUIRES: the caller holds state/update.lock.
PatchPlan plan_patches(InstallationContext& context, const FilePlan& plan, const nlohmann::json& patches);

// Sum of the patch sizes.
std::uint64_t patch_bytes(const PatchPlan& patches);

// Makes cache/objects/<sha256>.patched hold the file of `entry`: the patch
// is fetched into cache/objects/<patch sha256>.part like an object (bounded
// by its signed size, resumed, retried, checked against its signed size and
// digest) unless that already holds it, then applied to the source, the
// output bounded by the entry's size, flushed, and checked against the
// entry's size and digest. Returns the checked file for the caller to
// publish. `progress` hears the patch's bytes on disk; a cancelled `cancel`
// ends the transfer or the application with Cancelled. Any thread; the
// process applies one patch at a time, as each may hold up to its file's
// size in memory.
// On success the patch's partial file is gone: nothing needs it once its
// output is checked, and a crash before the output is published fetches the
// patch again. On failure raises; the patch's partial file keeps what
// arrived, and the .patched file is emptied by the next attempt.
std::filesystem::path make_file_from_patch(const std::filesystem::path& root, const UpdateEndpoint& endpoint,
                                           const nlohmann::json& entry, const PlannedPatch& planned,
                                           const DownloadProgress& progress, platform::HttpCancel* cancel);

// Removes what a failed make_file_from_patch left for `entry` (the .patched
// file and the patch's partial file), once the file is to be fetched whole:
// neither is used again, and the whole file needs their room. Best effort: a
// file that cannot be removed stays, holding nothing anything reads.
void discard_patch_files(const std::filesystem::path& root, const nlohmann::json& entry, const PlannedPatch& planned);

}  // namespace native_update
