// Cross-process exclusion through a one-byte lock on a lease file.
//
// Common semantics: the lock is exclusive, never waits, and covers byte 0;
// it ends with unlock_first_byte or when the file is closed, also when the
// process dies. A second lock on the same file fails with 33 even from the
// same process, through another open of the file.
// Windows: CreateFileW (OPEN_ALWAYS, sharing read and write) and LockFileEx
// with LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY.
// POSIX: an open file description lock (F_OFD_SETLK, F_WRLCK); unlike a
// classic fcntl lock it belongs to the open file, not to the process.
#pragma once

#include <filesystem>

#include "platform/files.h"

namespace native_update::platform {

// Opens the lease file for reading and writing, creating it when missing.
bool open_lease_file(const std::filesystem::path& path, File* file);
bool lock_first_byte(File& file);
void unlock_first_byte(File& file);

}  // namespace native_update::platform
