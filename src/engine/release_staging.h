// What the install and the repair of an installed release share: a verified
// private copy of a release's files.
#pragma once

#include <filesystem>

#include "engine/release_check.h"
#include "installation/installation.h"

namespace native_update {

// Copies every file of `plan` from its source to its path below `staging`
// (which must not hold it yet), checking each copy against its entry, then
// flushes the copies and every directory that received one, so that a rename
// of `staging` publishes a complete directory even after a power failure.
// Runs control_check before each file. Raises "Staged file differs from
// signed release" when a copy fails or differs, the Windows error "Flush
// staged directory", and file-system errors. What it copied stays.
// REQUIRES: every element of `plan` has a source.
void stage_release_files(InstallationContext& context, const FilePlan& plan, const std::filesystem::path& staging);

}  // namespace native_update
