// The check of an installed release against the signed release document that
// its native-release record keeps: every listed file by size and full
// digest, and nothing unlisted beside them. Size and write time alone would
// not do: a changed file can keep both.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// How a version directory differs from its release.
struct ReleaseDamage {
  bool absent = false;  // no directory at all
  // Entries (into the release) whose file is missing or holds other bytes.
  std::vector<const nlohmann::json*> differing;
  // "/"-separated paths of regular files that the release does not list.
  std::vector<std::string> unlisted;
  // Unlisted files that the release allows where they lie (a bridge
  // component's policy and runtime-integrity.json): not damage, and carried
  // over by a repair.
  std::vector<std::string> allowed;

  bool any() const { return absent || !differing.empty() || !unlisted.empty(); }
};

// Checks `directory` against `release` (a verified release document): one
// walk of the directory, which refuses a link anywhere below it ("Reparse
// point in installation path"), then each listed file read once, on two
// threads, skipping files this run has already found to match and that are
// unchanged since; the matches are remembered in `context`. Writes nothing.
// Runs transfer_control_check between files. Raises "Cannot read installed
// file: " and the path when a file cannot be read, and the walk's
// file-system errors.
// REQUIRES: `release` outlives the result.
ReleaseDamage inspect_installed_release(InstallationContext& context, const std::filesystem::path& directory,
                                        const nlohmann::json& release);
ReleaseDamage inspect_installed_release(InstallationContext& context, const std::filesystem::path& directory,
                                        nlohmann::json&& release) = delete;

// The native-release record of `release_id`, or an empty object when there
// is none.
nlohmann::json native_release_record(const InstallationContext& context, const std::string& release_id);

}  // namespace native_update
