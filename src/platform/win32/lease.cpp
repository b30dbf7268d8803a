/*
 * Opens or creates a file that several processes can share, then takes or drops an exclusive lock
 * on its first byte through the same File.
 */
#include "platform/lease.h"

#include <windows.h>

#include "platform/win32/long_path.h"

namespace native_update::platform {
namespace {

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

}  // namespace

bool open_lease_file(const std::filesystem::path& path, File* file) {
  const HANDLE handle = CreateFileW(win32::long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  *file = File(reinterpret_cast<std::intptr_t>(handle));
  return true;
}

bool lock_first_byte(File& file) {
  OVERLAPPED at{};
  // A zeroed OVERLAPPED puts the range at offset 0 with length 1, which may lie past the end of an
  // empty file. A lock held elsewhere gives false at once.
  return LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock_first_byte(File& file) {
  OVERLAPPED at{};
  UnlockFileEx(handle_of(file), 0, 1, 0, &at);
}

}  // namespace native_update::platform
