// The one writer of a repository: every command that writes REPO holds the
// lock on REPO/publisher/lock from before its first read until it ends, so
// no two commands interleave their reads and writes. The lock ends with the
// object or with the process, however it ends; the file itself stays.
#pragma once

#include <filesystem>

#include "platform/files.h"

namespace corvellium_publish {

class RepositoryLock {
 public:
  // Raises at once, naming the repository, when another command holds the
  // lock; never waits. REQUIRES: REPO/publisher exists (init makes it).
  explicit RepositoryLock(const std::filesystem::path& repository);
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

  // The lock file below `repository`.
  static std::filesystem::path file(const std::filesystem::path& repository);

 private:
  native_update::platform::File file_;
};

}  // namespace corvellium_publish
