#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_error.h"

namespace native_update::platform {
using posix::fail;

void MappedFile::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool map_file_for_reading(const std::filesystem::path& path, MappedFile* mapped) {
  // O_NONBLOCK: a FIFO in its place must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat info;
  const int error_of_stat = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EACCES;
  if (error_of_stat != 0) {
    ::close(fd);
    return fail(error_of_stat);
  }
  if (info.st_size == 0) {
    ::close(fd);
    *mapped = MappedFile();
    return true;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (data == MAP_FAILED) return fail(error);
  ::madvise(data, size, MADV_SEQUENTIAL);
  *mapped = MappedFile(static_cast<const char*>(data), size);
  return true;
}

}  // namespace native_update::platform
