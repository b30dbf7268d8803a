#include "database/kept_database.h"

#include <array>
#include <string>
#include <vector>

#include "database/snapshot.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// What SQLite applies when it opens a database: its write-ahead log, or a
// hot rollback journal left by a writer that ended mid-transaction.
constexpr std::array<const char*, 2> kSidecars = {"-wal", "-journal"};

fs::path with_suffix(fs::path path, const char* suffix) {
  path += suffix;
  return path;
}

// 0 for a file that is absent or not a regular file.
std::uint64_t regular_file_size(const fs::path& path) {
  return fs::is_regular_file(path_status(path)) ? fs::file_size(path) : 0;
}

// Bytes of the database header that the online backup writes into its copy:
// the change counter, the schema cookie, the version-valid-for number and the
// library's version. They count changes; they hold no content.
bool backup_header_counter(std::uint64_t offset) {
  return (offset >= 24 && offset < 28) || (offset >= 40 && offset < 44) || (offset >= 92 && offset < 100);
}

// Fills `buffer` from `file` unless the file ends first; false on a failed read.
bool read_block(platform::File& file, std::vector<char>& buffer, std::size_t* filled) {
  *filled = 0;
  while (*filled < buffer.size()) {
    std::size_t got = 0;
    if (!file.read(buffer.data() + *filled, buffer.size() - *filled, &got)) return false;
    if (got == 0) break;
    *filled += got;
  }
  return true;
}

// Whether two regular files hold the same bytes, the backup's header counters
// aside when `ignore_counters`. A file that cannot be read counts as different.
bool same_bytes(const fs::path& a, const fs::path& b, bool ignore_counters) {
  if (!fs::is_regular_file(path_status(a)) || !fs::is_regular_file(path_status(b))) return false;
  platform::File first;
  platform::File second;
  if (!platform::open_for_reading(a, &first) || !platform::open_for_reading(b, &second)) return false;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<char> left(kBlock);
  std::vector<char> right(kBlock);
  for (std::uint64_t offset = 0;;) {
    std::size_t got_left = 0;
    std::size_t got_right = 0;
    if (!read_block(first, left, &got_left) || !read_block(second, right, &got_right)) return false;
    if (got_left != got_right) return false;
    for (std::size_t index = 0; index < got_left; ++index) {
      if (left[index] != right[index] && !(ignore_counters && backup_header_counter(offset + index))) return false;
    }
    if (got_left == 0) return true;
    offset += got_left;
  }
}

}  // namespace

std::uint64_t database_files_size(const fs::path& database) {
  std::uint64_t size = regular_file_size(database);
  for (const char* sidecar : kSidecars) size += regular_file_size(with_suffix(database, sidecar));
  return size;
}

void settle_database(const fs::path& database) {
  if (database_files_size(database) == regular_file_size(database)) return;
  try {
    const Connection connection = open_database_for_copy(database, SQLITE_OPEN_READWRITE);
    // The first read rolls a hot journal back; the checkpoint moves the log
    // into the file, and closing the last connection removes the log.
    sqlite3_exec(connection.get(), "SELECT count(*) FROM sqlite_schema; PRAGMA wal_checkpoint(TRUNCATE)", nullptr,
                 nullptr, nullptr);
  } catch (const Error&) {
    // Left as it is: compared and kept with its sidecars.
  }
}

bool live_database_matches_snapshot(const fs::path& live, const fs::path& snapshot) {
  for (const char* sidecar : kSidecars) {
    if (regular_file_size(with_suffix(live, sidecar)) != 0) return false;
  }
  return same_bytes(live, snapshot, /*ignore_counters=*/true);
}

bool live_database_matches_kept_copy(const fs::path& live, const fs::path& kept) {
  if (!same_bytes(live, kept, /*ignore_counters=*/false)) return false;
  for (const char* sidecar : kSidecars) {
    const fs::path live_sidecar = with_suffix(live, sidecar);
    const fs::path kept_sidecar = with_suffix(kept, sidecar);
    if (regular_file_size(live_sidecar) == 0 && regular_file_size(kept_sidecar) == 0) continue;
    if (!same_bytes(live_sidecar, kept_sidecar, /*ignore_counters=*/false)) return false;
  }
  return true;
}

void keep_database_files(const fs::path& live, const fs::path& kept) {
  for (const char* sidecar : kSidecars) {
    const fs::path from = with_suffix(live, sidecar);
    if (regular_file_size(from) == 0) continue;
    if (!platform::copy_file_no_replace(from, with_suffix(kept, sidecar))) raise_windows_error("Keep replaced database");
  }
  const fs::path partial = with_suffix(kept, ".part");
  if (!platform::copy_file_no_replace(live, partial) || !platform::move_file_write_through(partial, kept, false) ||
      !platform::flush_directory(kept.parent_path())) {
    raise_windows_error("Keep replaced database");
  }
}

}  // namespace native_update
