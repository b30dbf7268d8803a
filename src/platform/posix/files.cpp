#include "platform/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "platform/posix/posix_error.h"

namespace native_update::platform {
namespace fs = std::filesystem;
using posix::Call;
using posix::fail;

namespace {

int fd_of(const File& file) { return static_cast<int>(file.native()); }

// The directories held open, by path.
struct Held {
  std::string path;
  int fd;
  dev_t device;
};
std::shared_mutex held_mutex;
std::vector<Held> held_directories;

// The held directory nearest above `path`, if any; while the caller holds
// held_mutex.
const Held* held_above(const std::string& path) {
  const Held* nearest = nullptr;
  for (const Held& held : held_directories) {
    if (path.size() > held.path.size() + 1 && path.compare(0, held.path.size(), held.path) == 0 &&
        path[held.path.size()] == '/' && (nearest == nullptr || held.path.size() > nearest->path.size())) {
      nearest = &held;
    }
  }
  return nearest;
}

// How a call names `path`: relative to the handle of the held directory
// nearest above it, never following a final link there, or as given. Valid
// while the caller holds held_mutex and `path` lives.
struct Name {
  int directory = AT_FDCWD;
  const char* name = nullptr;
  bool held = false;
  dev_t device = 0;

  int no_follow() const { return held ? O_NOFOLLOW : 0; }
  // An entry of another file system below a held directory: a mount.
  bool foreign(const struct stat& info) const { return held && info.st_dev != device; }
};

Name name_of(const fs::path& path) {
  const std::string& text = path.native();
  if (const Held* held = held_above(text)) return {held->fd, text.c_str() + held->path.size() + 1, true, held->device};
  return {AT_FDCWD, text.c_str()};
}

constexpr mode_t kReleaseFileMode = 0755;
constexpr mode_t kStateFileMode = 0644;

// Write-back of a file written in sequence starts as soon as each window of
// this size is complete, and the writer waits for the window before it, so
// at most two windows are dirty: the flush that ends the file finds almost
// nothing left to write, and the kernel never throttles the writer for a
// gigabyte of dirty pages at once. The pages stay cached for the hash that
// follows a download.
constexpr off_t kWriteBackWindow = 8 << 20;

// Called after `written` bytes went to `fd` at its current offset. Advisory:
// a failure here changes nothing that File::flush guarantees.
void write_behind(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return;
  const off_t completed = end / kWriteBackWindow * kWriteBackWindow;
  if (completed <= (end - static_cast<off_t>(written)) / kWriteBackWindow * kWriteBackWindow) return;
  const off_t window = completed - kWriteBackWindow;
  ::sync_file_range(fd, window, kWriteBackWindow, SYNC_FILE_RANGE_WRITE);
  if (window >= kWriteBackWindow) {
    ::sync_file_range(fd, window - kWriteBackWindow, kWriteBackWindow,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
}

// Opens a regular file only, failing like CreateFileW on anything else.
// O_NONBLOCK keeps a FIFO from blocking the open; it is cleared again.
bool open_file(const fs::path& path, int flags, mode_t mode, File* file, Call call = Call::other) {
  const std::shared_lock lock(held_mutex);
  const Name name = name_of(path);
  const int fd = ::openat(name.directory, name.name, flags | O_CLOEXEC | O_NONBLOCK | name.no_follow(), mode);
  if (fd < 0) return fail(errno == EISDIR || errno == ENXIO || errno == ELOOP ? EACCES : errno, call);
  File opened(fd);
  // A file this call created is a regular file, and one directly in a held
  // directory is on its file system: only an existing one needs a look.
  const bool created_here = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
                            (!name.held || std::strchr(name.name, '/') == nullptr);
  struct stat info;
  if (!created_here && ::fstat(fd, &info) != 0) return fail(errno);
  if (!created_here && (!S_ISREG(info.st_mode) || name.foreign(info))) return fail(EACCES);
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
  *file = std::move(opened);
  return true;
}

// unlink, naming `path` as open_file does.
int unlink_file(const fs::path& path) {
  const std::shared_lock lock(held_mutex);
  const Name name = name_of(path);
  return ::unlinkat(name.directory, name.name, 0);
}

// lstat, naming `path` as open_file does.
int stat_entry(const fs::path& path, struct stat* info, bool* foreign) {
  const std::shared_lock lock(held_mutex);
  const Name name = name_of(path);
  const int result = ::fstatat(name.directory, name.name, info, AT_SYMLINK_NOFOLLOW);
  *foreign = result == 0 && name.foreign(*info);
  return result;
}

// Copies everything from `from` to `to` with plain reads and writes; false
// with errno set on failure.
bool copy_by_reading(int from, int to) {
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(from, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, block + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

// Copies everything from `from` to the empty file `to` inside the kernel, in
// windows whose write-back starts as soon as each is copied, so that storage
// is busy while the caller goes on (reading the copy back, say). Falls back to
// reads and writes where the file systems cannot copy between the two.
bool copy_contents(int from, int to, const CopyProgress& progress) {
  off_t copied = 0;
  for (;;) {
    const ssize_t got = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(kWriteBackWindow), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      return copy_by_reading(from, to);
    }
    if (got <= 0) return got == 0;
    ::sync_file_range(to, copied, got, SYNC_FILE_RANGE_WRITE);
    copied += got;
    if (progress) progress(static_cast<std::uint64_t>(copied));
  }
}

// statfs magic numbers of network file systems.
bool is_network_file_system(long type) {
  constexpr long kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kCeph = 0x00C36400, kNineP = 0x01021997;
  switch (type) {
    case NFS_SUPER_MAGIC: case SMB_SUPER_MAGIC: case kCifs: case kSmb2: case AFS_SUPER_MAGIC:
    case kCeph: case kNineP:
      return true;
    default:
      return false;
  }
}

}  // namespace

void File::close() {
  if (is_open()) ::close(fd_of(*this));
  handle_ = kInvalid;
}

bool File::read(void* buffer, std::size_t capacity, std::size_t* got) {
  for (;;) {
    const ssize_t n = ::read(fd_of(*this), buffer, capacity);
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) return fail(errno);
  }
}

bool File::write(const void* buffer, std::size_t size, std::size_t* written) {
  if (fail_durable_operation(DurableKind::write)) return false;
  for (;;) {
    const ssize_t n = ::write(fd_of(*this), buffer, size);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      write_behind(fd_of(*this), *written);
      return true;
    }
    if (errno != EINTR) return fail(errno);
  }
}

bool File::size(std::uint64_t* size) {
  struct stat info;
  if (::fstat(fd_of(*this), &info) != 0) return fail(errno);
  *size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool File::flush() { return flush({}); }

bool File::flush(const fs::path& path) {
  if (fail_durable_operation(DurableKind::flush, path)) return false;
  return ::fsync(fd_of(*this)) == 0 || fail(errno);
}

bool open_for_reading(const fs::path& path, File* file) {
  return open_file(path, O_RDONLY, 0, file);
}

bool create_new_file(const fs::path& path, File* file) {
  if (fail_durable_operation(DurableKind::create, path)) return false;
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL, kStateFileMode, file, Call::create);
}

bool open_for_writing(const fs::path& path, bool append, File* file) {
  if (fail_durable_operation(DurableKind::open_for_writing, path)) return false;
  return open_file(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), kReleaseFileMode, file);
}

bool move_file_write_through(const fs::path& from, const fs::path& to, bool replace) {
  if (fail_durable_operation(DurableKind::rename, to, from)) return false;
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  const std::shared_lock lock(held_mutex);
  const Name source = name_of(from);
  const Name destination = name_of(to);
  return ::renameat2(source.directory, source.name, destination.directory, destination.name, flags) == 0 ||
         fail(errno, Call::rename);
}

void start_write_back(const fs::path& path) {
  File file;
  if (!open_file(path, O_RDONLY, 0, &file)) return;
  ::sync_file_range(fd_of(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool flush_existing_file(const fs::path& path) {
  if (fail_durable_operation(DurableKind::flush, path)) return false;
  File file;
  return open_file(path, O_WRONLY, 0, &file) && (::fsync(fd_of(file)) == 0 || fail(errno));
}

bool flush_directory(const fs::path& directory) {
  if (fail_durable_operation(DurableKind::flush_directory, directory)) return false;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const File opened(fd);
  return ::fsync(fd) == 0 || fail(errno);
}

bool delete_file(const fs::path& path) {
  if (fail_durable_operation(DurableKind::remove, path)) return false;
  return unlink_file(path) == 0 || fail(errno);
}

bool copy_file_started(const fs::path& from, const fs::path& to, File* copy, const CopyProgress& progress) {
  if (fail_durable_operation(DurableKind::copy, to)) return false;
  File source;
  if (!open_file(from, O_RDONLY, 0, &source)) return false;
  File target;
  if (!open_file(to, O_RDWR | O_CREAT | O_EXCL, kReleaseFileMode, &target, Call::create)) return false;
  if (copy_contents(fd_of(source), fd_of(target), progress) && ::lseek(fd_of(target), 0, SEEK_SET) == 0) {
    *copy = std::move(target);
    return true;
  }
  const int error = errno;
  target.close();
  unlink_file(to);
  return fail(error);
}

bool copy_file_no_replace(const fs::path& from, const fs::path& to) {
  File copy;
  if (!copy_file_started(from, to, &copy)) return false;
  // Through File::flush, so the flush is counted and recorded like any other.
  if (copy.flush()) return true;
  const std::uint32_t error = last_error();
  copy.close();
  unlink_file(to);
  set_last_error(error);
  return false;
}

bool available_space(const fs::path& path, std::uint64_t* bytes) {
  if (injected_available_space(bytes)) return true;
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return fail(errno);
  *bytes = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  return true;
}

bool full_path(const fs::path& path, fs::path* absolute) {
  std::error_code error;
  *absolute = fs::absolute(path, error);
  return !error || fail(error.value());
}

bool is_local_volume(const fs::path& given, const fs::path& normal) {
  if (given.native().rfind("//", 0) == 0) return false;
  for (fs::path probe = normal;; probe = probe.parent_path()) {
    struct statfs info;
    if (::statfs(probe.c_str(), &info) == 0) return !is_network_file_system(static_cast<long>(info.f_type));
    if (probe == probe.root_path() || probe.empty()) return true;
  }
}

bool path_attributes(const fs::path& path, PathAttributes* attributes) {
  struct stat info;
  bool foreign = false;
  if (stat_entry(path, &info, &foreign) != 0) return fail(errno);
  attributes->directory = S_ISDIR(info.st_mode);
  attributes->reparse_point = S_ISLNK(info.st_mode) || foreign;
  attributes->regular = S_ISREG(info.st_mode);
  return true;
}

bool directory_identity(const fs::path& path, DirectoryIdentity* identity) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail(errno);
  if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
  *identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

namespace {

bool identity_of(const struct stat& info, FileIdentity* identity) {
  if (!S_ISREG(info.st_mode)) return fail(EACCES);
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
  };
  // The Windows count, so that what is derived from it is the same on both.
  constexpr std::int64_t kIntervals1601To1970 = 116444736000000000;
  const std::int64_t intervals = kIntervals1601To1970 + static_cast<std::int64_t>(info.st_mtim.tv_sec) * 10000000 +
                                 info.st_mtim.tv_nsec / 100;
  *identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
               static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(intervals),
               nanoseconds(info.st_ctim)};
  return true;
}

}  // namespace

bool file_identity(const fs::path& path, FileIdentity* identity) {
  struct stat info;
  bool foreign = false;
  if (stat_entry(path, &info, &foreign) != 0) return fail(errno);
  if (foreign) return fail(EACCES);
  return identity_of(info, identity);
}

bool inspect_below_held_directory(const fs::path& path, HeldPath* verdict) {
  *verdict = HeldPath::not_held;
  const std::string& text = path.native();
  const std::shared_lock lock(held_mutex);
  const Held* nearest = held_above(text);
  if (nearest == nullptr) return true;
  const char* below = text.c_str() + nearest->path.size() + 1;
  // A file directly in the directory: every call here names it through the
  // handle without following it, and reports a link or a mount there itself.
  if (std::strchr(below, '/') == nullptr) {
    *verdict = HeldPath::clear;
    return true;
  }
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, nearest->fd, below, &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    *verdict = HeldPath::clear;
    return true;
  }
  switch (errno) {
    case ENOENT: case ENOTDIR:
      *verdict = HeldPath::clear;
      return true;
    case ELOOP: case EXDEV:
      *verdict = HeldPath::reparse_point;
      return true;
    case ENOSYS: case EPERM: case EAGAIN:
      return true;
    default:
      return fail(errno);
  }
}

void HeldDirectory::release() {
  if (handle_ == kInvalid) return;
  const std::unique_lock lock(held_mutex);
  const auto held = std::find_if(held_directories.begin(), held_directories.end(),
                                 [&](const Held& entry) { return entry.fd == static_cast<int>(handle_); });
  if (held != held_directories.end()) held_directories.erase(held);
  ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

bool hold_directory(const fs::path& path, HeldDirectory* held) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP ? EACCES : errno);
  HeldDirectory opened(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) return fail(errno);
  {
    const std::unique_lock lock(held_mutex);
    held_directories.push_back({path.native(), fd, info.st_dev});
  }
  *held = std::move(opened);
  return true;
}

bool File::identity(FileIdentity* identity) const {
  struct stat info;
  if (::fstat(fd_of(*this), &info) != 0) return fail(errno);
  return identity_of(info, identity);
}

}  // namespace native_update::platform
