/*
 * Takes an exclusive lock on a repository by locking the first byte of its lock file; the
 * constructor throws unless it gets the lock, and the destructor gives it back.
 */
#include "repository_lock.h"

#include "foundation/errors.h"
#include "platform/lease.h"

namespace corvellium_publish {
namespace fs = std::filesystem;

RepositoryLock::RepositoryLock(const fs::path& repository) {
  const fs::path path = file(repository);
  // Tested first, so a mistyped path is reported as a missing init and not as a failed open.
  if (!fs::is_directory(path.parent_path())) {
    throw native_update::Error("Not a repository (run init first): " + repository.string());
  }
  if (!native_update::platform::open_lease_file(path, &file_)) {
    native_update::raise_windows_error("Open repository lock " + path.string());
  }
  if (!native_update::platform::lock_first_byte(file_)) {
    throw native_update::Error("Another publisher command is running on " + repository.string() +
                               "; retry when it has finished");
  }
}

RepositoryLock::~RepositoryLock() {
  if (file_.is_open()) native_update::platform::unlock_first_byte(file_);
}

fs::path RepositoryLock::file(const fs::path& repository) { return repository / "publisher" / "lock"; }

}  // namespace corvellium_publish
