// The live database as it was before a restore wrote over it. A restore
// never discards a database: what the user did since the snapshot, in the
// previous release or in an unconfirmed new one, is kept beside the snapshot.
#pragma once

#include <cstdint>
#include <filesystem>

namespace native_update {

// The database file and the SQLite sidecars that hold part of its content (a
// write-ahead log or a hot rollback journal), in bytes.
std::uint64_t database_files_size(const std::filesystem::path& database);

// Applies the database's write-ahead log or hot rollback journal to the
// database file, as SQLite does when it opens it, so that the file alone holds
// the content. Writes nothing when no sidecar has content. Best effort: a
// database that SQLite cannot settle keeps its sidecars, and is compared and
// kept with them.
void settle_database(const std::filesystem::path& database);

// Whether the live database holds exactly what the snapshot holds, so that
// restoring it would change nothing. Decided on the files alone: no sidecar
// with content, and every byte equal but the header's counters, which the
// online backup sets in its copy. False for anything else, an absent live
// database included: a false "differs" costs a kept copy, a false "same"
// would lose work.
bool live_database_matches_snapshot(const std::filesystem::path& live, const std::filesystem::path& snapshot);

// Whether `kept` (a copy made by keep_database_files) holds exactly the
// files of `live` now, sidecars included.
bool live_database_matches_kept_copy(const std::filesystem::path& live, const std::filesystem::path& kept);

// Copies the database `live` and its sidecars byte for byte to the new name
// `kept` (sidecars named alike), so that SQLite opens the copy as it would
// have opened the original. Durable on return: the sidecars first, then the
// database under a temporary name, renamed into place and its directory
// flushed, so a file at `kept` always has its sidecars beside it. Raises the
// Windows error of "Keep replaced database".
void keep_database_files(const std::filesystem::path& live, const std::filesystem::path& kept);

}  // namespace native_update
