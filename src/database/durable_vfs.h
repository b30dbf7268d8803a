// The SQLite file layer the updater writes databases through: the default one,
// with every write, truncation, sync and deletion counted as a durable file
// operation, so the test hook of platform/fault_injection.h can fail the
// N-th or end the process there exactly as it does for the updater's own
// files.
#pragma once

namespace native_update {

// Registers the layer once (not as the default) and returns its name for
// sqlite3_open_v2. A hooked operation fails with SQLITE_IOERR_WRITE,
// SQLITE_IOERR_TRUNCATE, SQLITE_IOERR_FSYNC or SQLITE_IOERR_DELETE.
const char* durable_vfs_name();

}  // namespace native_update
