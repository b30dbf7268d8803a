// The repository a writing command changes, opened under its lock.
#pragma once

#include <filesystem>

#include "repository.h"
#include "repository_lock.h"

namespace corvellium_publish {

// The repository at `path`, for the command that holds `held`. What a command
// stopped half-way left is completed first (a rotation's roots, a release's
// record) and its temporary objects removed, so nothing is signed over a
// half-written repository.
Repository writable_repository(const std::filesystem::path& path, const RepositoryLock& held);

}  // namespace corvellium_publish
