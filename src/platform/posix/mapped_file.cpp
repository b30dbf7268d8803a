/*
 * Maps files into memory, either privately for reading or shared for writing. Both paths open
 * without blocking, refuse anything but a regular file, and treat size zero as a success with no
 * mapping, because mmap rejects a zero length. A reader closes its descriptor once mapped, while a
 * writer keeps it, because flush needs it for fsync.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/posix/posix_error.h"

namespace native_update::platform {
using posix::fail;
namespace {

constexpr mode_t kReleaseFileMode = 0755;

}  // namespace

// Clearing both fields makes a second call do nothing.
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
  // Zero means a regular file; anything else is the errno to report, with EACCES for directories,
  // devices and the like.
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
  // Saved before close, which may overwrite errno. The mapping outlives the descriptor.
  const int error = errno;
  ::close(fd);
  if (data == MAP_FAILED) return fail(error);
  ::madvise(data, size, MADV_SEQUENTIAL);
  *mapped = MappedFile(static_cast<const char*>(data), size);
  return true;
}

void MappedOutputFile::unmap() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// Writes the mapped pages out first, then has fsync cover the file and its metadata.
bool MappedOutputFile::flush() {
  if (fail_durable_operation(DurableKind::flush)) return false;
  if (data_ != nullptr && ::msync(data_, size_, MS_SYNC) != 0) return fail(errno);
  return ::fsync(static_cast<int>(file_.native())) == 0 || fail(errno);
}

bool map_file_for_writing(const std::filesystem::path& path, std::uint64_t size, MappedOutputFile* mapped) {
  if (fail_durable_operation(DurableKind::open_for_writing, path)) return false;
  // O_NONBLOCK: a FIFO in its place must not block the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, kReleaseFileMode);
  if (fd < 0) return fail(errno == EISDIR || errno == ENXIO ? EACCES : errno, posix::Call::create);
  File file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(EACCES);
  if (size == 0) {
    *mapped = MappedOutputFile(std::move(file), nullptr, 0);
    return true;
  }
  // Reserves the blocks now, so a full disk fails here and not as SIGBUS on a later write through
  // the mapping. The error comes back as the result, not in errno.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) return fail(error);
  const auto length = static_cast<std::size_t>(size);
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return fail(errno);
  *mapped = MappedOutputFile(std::move(file), static_cast<char*>(data), length);
  return true;
}

}  // namespace native_update::platform
