// Where the managed application keeps its database, and the database's schema
// number, found exactly as the application finds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "installation/installation.h"

namespace native_update {

// The database file: USERPROFILE + "cv/cv.db", replaced in turn by
// CORVELLIUM_RESTART_CV_DIR + "cv.db" (it must be absolute: "Application
// workspace must be absolute"), the install record's legacy_workspace +
// "cv.db", and the `db` of the configuration file named by its config_path
// (relative to that file's directory). Raises "Database path must be
// absolute" when the result is not; on POSIX that also holds for a Windows
// drive-letter path, which names nothing there. Returns the path lexically
// normal.
std::filesystem::path database_path(const InstallationContext& context);

// The database named by the configuration file at `config_path` (UTF-8): its
// `db` (default "cv.db"), taken relative to the file's directory unless its
// text is absolute. Raises the errors of read_json_file.
std::filesystem::path configured_database(const std::string& config_path);

// PRAGMA user_version of the database at database_path, opened read-only and
// closed again before returning. Raises "Database missing; refusing to infer
// update compatibility" unless a regular file is there, "Cannot read database
// compatibility" when it cannot be opened and "Cannot read database schema"
// when the pragma gives no row. Never creates, writes or locks the file for
// writing.
std::int32_t database_user_version(const InstallationContext& context);

}  // namespace native_update
