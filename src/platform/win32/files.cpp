/*
 * Opens, reads, writes, copies, renames, flushes and identifies files through Win32 handles, which
 * File and HeldDirectory own. Operations that change or flush the disk first call
 * fail_durable_operation and, when it returns true, report failure without acting. Most failures
 * return false and leave the cause in the thread's last error, so clean-up steps save that value
 * and put it back.
 */
#include "platform/files.h"

#include <windows.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/win32/long_path.h"

namespace native_update::platform {
namespace fs = std::filesystem;
using win32::long_path;

namespace {

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// `file` is assigned on success alone, so a failed open leaves the caller's object as it was.
bool open_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags, File* file) {
  const HANDLE handle = CreateFileW(long_path(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  *file = File(reinterpret_cast<std::intptr_t>(handle));
  return true;
}

// ReadFile and WriteFile take 32-bit counts.
DWORD clamp_count(std::size_t size) {
  // A larger size is cut to 4294967295, so a read or write may cover less than asked. Callers have
  // to go by the count they get back and continue from there.
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

}  // namespace

void File::close() {
  if (is_open()) CloseHandle(handle_of(*this));
  // Marked invalid so that a second close does nothing.
  handle_ = kInvalid;
}

bool File::read(void* buffer, std::size_t capacity, std::size_t* got) {
  DWORD n = 0;
  // At the end of a file ReadFile succeeds with 0 bytes, so the end shows as true with a count of
  // 0.
  if (!ReadFile(handle_of(*this), buffer, clamp_count(capacity), &n, nullptr)) return false;
  *got = n;
  return true;
}

bool File::write(const void* buffer, std::size_t size, std::size_t* written) {
  if (fail_durable_operation(DurableKind::write)) return false;
  DWORD n = 0;
  if (!WriteFile(handle_of(*this), buffer, clamp_count(size), &n, nullptr)) return false;
  *written = n;
  return true;
}

bool File::size(std::uint64_t* size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(handle_of(*this), &value)) return false;
  if (value.QuadPart < 0) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  *size = static_cast<std::uint64_t>(value.QuadPart);
  return true;
}

bool File::flush() { return flush({}); }

bool File::flush(const fs::path& path) {
  if (fail_durable_operation(DurableKind::flush, path)) return false;
  return FlushFileBuffers(handle_of(*this)) != 0;
}

bool inspect_below_held_directory(const fs::path&, HeldPath* verdict) {
  *verdict = HeldPath::not_held;
  return true;
}

void HeldDirectory::release() {
  if (handle_ != kInvalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kInvalid;
}

bool hold_directory(const fs::path& path, HeldDirectory* held) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
  const HANDLE handle =
      CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  *held = HeldDirectory(reinterpret_cast<std::intptr_t>(handle));
  return true;
}

bool open_for_reading(const fs::path& path, File* file) {
  // Full sharing lets other programs write, rename or delete the file while it is being read.
  return open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, file);
}

bool create_new_file(const fs::path& path, File* file) {
  if (fail_durable_operation(DurableKind::create, path)) return false;
  // CREATE_NEW fails when the name exists, so nothing is overwritten. Sharing of 0 keeps others
  // from opening the file until it is closed.
  return open_file(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file);
}

bool open_for_writing(const fs::path& path, bool append, File* file) {
  if (fail_durable_operation(DurableKind::open_for_writing, path)) return false;
  // OPEN_ALWAYS creates a missing file but keeps the contents of an existing one; the next step
  // decides what becomes of them.
  if (!open_file(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, file)) return false;
  const HANDLE handle = handle_of(*file);
  LARGE_INTEGER start{};
  // A fresh handle stands at offset 0, so SetEndOfFile there empties the file. With `append` the
  // position moves to the end instead, once, before any write.
  if (append ? SetFilePointerEx(handle, start, nullptr, FILE_END) : SetEndOfFile(handle)) return true;
  // Closing the handle may change the last error, so the cause is kept across it.
  const DWORD error = GetLastError();
  file->close();
  SetLastError(error);
  return false;
}

bool move_file_write_through(const fs::path& from, const fs::path& to, bool replace) {
  if (fail_durable_operation(DurableKind::rename, to, from)) return false;
  // Without the replace flag an existing target makes the move fail. MOVEFILE_COPY_ALLOWED is not
  // given, so a move to another volume fails instead of becoming a copy.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), flags) != 0;
}

bool delete_file(const fs::path& path) {
  if (fail_durable_operation(DurableKind::remove, path)) return false;
  return DeleteFileW(long_path(path).c_str()) != 0;
}

void start_write_back(const fs::path&) {}

bool flush_existing_file(const fs::path& path) {
  if (fail_durable_operation(DurableKind::flush, path)) return false;
  File file;
  // Opened for writing although nothing is written, because FlushFileBuffers needs write access. A
  // read-only file therefore fails here.
  return open_file(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, &file) &&
         FlushFileBuffers(handle_of(file)) != 0;
}

bool flush_directory(const fs::path& directory) {
  // MOVEFILE_WRITE_THROUGH already made the rename durable; counted all the
  // same so that both backends number their durable operations alike.
  return !fail_durable_operation(DurableKind::flush_directory, directory);
}

namespace {

// Removes a failed copy, keeping the thread's last error of the failure.
bool discard_copy(const fs::path& to, File* copy) {
  const DWORD error = GetLastError();
  // Closed first, since the handle was opened without delete sharing and would block the removal.
  copy->close();
  // DeleteFileW refuses a read-only file, and the copy may still have that attribute.
  SetFileAttributesW(long_path(to).c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(long_path(to).c_str());
  SetLastError(error);
  return false;
}

}  // namespace

bool copy_file_started(const fs::path& from, const fs::path& to, File* copy, const CopyProgress& progress) {
  if (fail_durable_operation(DurableKind::copy, to)) return false;
  // The lambda captures nothing, so it converts to the plain function pointer Windows wants; the
  // caller's listener travels through the last argument. It receives the total copied so far, not
  // the step since the last call.
  const LPPROGRESS_ROUTINE routine = [](LARGE_INTEGER, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD,
                                        DWORD, HANDLE, HANDLE, LPVOID listener) -> DWORD {
    (*static_cast<const CopyProgress*>(listener))(static_cast<std::uint64_t>(transferred.QuadPart));
    return PROGRESS_CONTINUE;
  };
  // Both forms refuse an existing target.
  const bool copied = progress ? CopyFileExW(long_path(from).c_str(), long_path(to).c_str(), routine, const_cast<CopyProgress*>(&progress),
                                             nullptr, COPY_FILE_FAIL_IF_EXISTS)
                               : CopyFileW(long_path(from).c_str(), long_path(to).c_str(), TRUE);
  // Nothing is removed here: the copy may have failed because `to` already existed, and that file
  // must stay.
  if (!copied) return false;
  // CopyFileW copies the read-only attribute, which would refuse both the
  // flush that follows and the removal of a failed copy.
  const DWORD attributes = GetFileAttributesW(long_path(to).c_str());
  File opened;
  // The order matters: the read-only bit has to go before the file can be opened for writing.
  // Other attributes are kept, so 0x21 (read-only and archive) becomes 0x20. Write access is asked
  // for so that the caller can flush through this handle.
  const bool done = attributes != INVALID_FILE_ATTRIBUTES &&
                    ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
                     SetFileAttributesW(long_path(to).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) &&
                    open_file(to, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, &opened);
  if (!done) return discard_copy(to, &opened);
  *copy = std::move(opened);
  return true;
}

// True means that the data has been flushed as well. If the flush fails the new file is removed,
// and discard_copy's own false becomes the result.
bool copy_file_no_replace(const fs::path& from, const fs::path& to) {
  File copy;
  if (!copy_file_started(from, to, &copy)) return false;
  // CopyFileW leaves the data in the cache. Through File::flush, so the
  // flush is counted and recorded like any other.
  return copy.flush() || discard_copy(to, &copy);
}

bool available_space(const fs::path& path, std::uint64_t* bytes) {
  // When this returns true, its figure is the answer and the disk is not asked.
  if (injected_available_space(bytes)) return true;
  ULARGE_INTEGER available;
  // The first figure is the space open to the calling user, so it can be less than the free space
  // of the disk when quotas apply.
  if (!GetDiskFreeSpaceExW(long_path(path).c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
  return true;
}

bool full_path(const fs::path& path, fs::path* absolute) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return false;
    // A short buffer yields the size needed with the NUL, a sufficient one the length without it.
    // A path of 300 characters first gives 301, and after the resize 300, which is below 301.
    if (length < buffer.size()) {
      *absolute = fs::path(std::wstring(buffer.data(), length));
      return true;
    }
    buffer.resize(length);
  }
}

// Judged by spelling alone: a root name of "C:" passes, one like "\\server" does not.
bool is_local_volume(const fs::path&, const fs::path& normal) {
  const std::wstring root_name = normal.root_name().native();
  return root_name.size() == 2 && root_name[1] == L':';
}

bool path_attributes(const fs::path& path, PathAttributes* attributes) {
  // Links are not followed, so a junction shows as both directory and reparse point.
  const DWORD bits = GetFileAttributesW(long_path(path).c_str());
  if (bits == INVALID_FILE_ATTRIBUTES) return false;
  attributes->directory = (bits & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes->reparse_point = (bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  attributes->regular = (bits & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
  return true;
}

bool directory_identity(const fs::path& path, DirectoryIdentity* identity) {
  File directory;
  // The reparse flag is left out on purpose of the result: a link is followed, and the identity is
  // that of the directory it leads to.
  if (!open_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                 FILE_FLAG_BACKUP_SEMANTICS, &directory)) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(directory), &info)) return false;
  // The open above also succeeds on a plain file, so the kind is checked here, and an error is set
  // because no call has failed.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *identity = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

namespace {

// Size and times are part of the identity, so a file rewritten in place can be told from its
// earlier state although volume and index stay the same.
bool identity_of(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  // Only ordinary files have an identity here. Both calls succeeded, so the error has to be set by
  // hand.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // High 1 and low 2 give 4294967298. The cast comes first because a 32-bit value cannot be
  // shifted by 32.
  const auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  *identity = {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
               join(info.nFileSizeHigh, info.nFileSizeLow),
               join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
               static_cast<std::uint64_t>(basic.ChangeTime.QuadPart)};
  return true;
}

}  // namespace

bool file_identity(const fs::path& path, FileIdentity* identity) {
  File file;
  // Opens a link itself, so that identity_of sees the reparse attribute and refuses it. The backup
  // flag lets a directory get as far as the same check.
  if (!open_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, &file)) {
    return false;
  }
  return identity_of(handle_of(file), identity);
}

// Asks the open handle, so it describes the file held even when the path has since come to name
// another.
bool File::identity(FileIdentity* identity) const { return identity_of(handle_of(*this), identity); }

}  // namespace native_update::platform
