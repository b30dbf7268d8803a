/*
 * Opens a file, creating it when absent and keeping its contents, and takes or drops an exclusive
 * lock on its first byte.
 */
#include "platform/lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_error.h"

namespace native_update::platform {
namespace {

// OFD locks belong to the open file, not the process, and F_OFD_SETLK fails at once when another
// holder conflicts.
bool set_lock(File& file, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return ::fcntl(static_cast<int>(file.native()), F_OFD_SETLK, &lock) == 0 || posix::fail(errno, posix::Call::lock);
}

}  // namespace

bool open_lease_file(const std::filesystem::path& path, File* file) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return posix::fail(errno);
  *file = File(fd);
  return true;
}

bool lock_first_byte(File& file) { return set_lock(file, F_WRLCK); }

void unlock_first_byte(File& file) { set_lock(file, F_UNLCK); }

}  // namespace native_update::platform
