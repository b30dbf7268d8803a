// The delta document of a release: patches from the files of earlier
// releases to its own, in the format installations apply
// (foundation/patch_decoder.h), kept only where they pay, and checked as an
// installation would apply them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release_directory.h"

namespace corvellium_publish {

// For each file of the new release (`files`, whose manifest entries are
// `entries` in the same order) that an earlier release directory holds under
// the same path with other content: a patch against the earlier file, kept
// when it saves at least a quarter of the file and 4 KiB. Files above
// kMaxPatchedFileSize get none. Each kept patch goes into `objects`, and so
// does its source unless REPO/objects already has it, so that verify can
// apply every patch. Returns the patches of the delta document, ordered by
// path and source digest.
nlohmann::json make_delta_patches(const std::vector<ReleaseFile>& files, const nlohmann::json& entries,
                                  const std::vector<std::filesystem::path>& earlier, IncomingObjects& objects,
                                  const std::filesystem::path& repository);

// "" when the patch object of `patch`, applied to its source object, makes
// its target (all below REPO/objects, each checked against its size and
// digest); otherwise what is wrong.
std::string check_patch(const std::filesystem::path& repository, const nlohmann::json& patch);

}  // namespace corvellium_publish
