/*
 * Creates SQLite databases through SQL, turns their contents into comparable text and damages
 * their files. TestDatabase owns the connection that make_realistic_database writes through and
 * database_image reads through. Two images go to first_difference, which reports where they part.
 * corrupt_database bypasses SQLite and writes to the file directly.
 */
#include "support/database.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "foundation/text.h"

namespace native_update::testing {
namespace fs = std::filesystem;

TestDatabase::TestDatabase(const fs::path& path, bool read_only) {
  sqlite3* opened = nullptr;
  const int result =
      sqlite3_open_v2(path_to_utf8(path).c_str(), &opened,
                      read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a connection even when opening fails, and it must still be closed;
  // taking ownership before the check lets the throw below release it.
  connection_.reset(opened);
  if (result != SQLITE_OK) throw std::runtime_error("cannot open test database " + path_to_utf8(path));
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(opened, 5000);
}

int TestDatabase::try_execute(const std::string& sql) {
  return sqlite3_exec(connection_.get(), sql.c_str(), nullptr, nullptr, nullptr);
}

void TestDatabase::execute(const std::string& sql) {
  if (try_execute(sql) != SQLITE_OK) {
    // The message is read from the connection because try_execute asks sqlite3_exec for none.
    throw std::runtime_error(std::string("test SQL failed: ") + sqlite3_errmsg(connection_.get()) + ": " + sql);
  }
}

void make_realistic_database(const fs::path& path, int user_version, int rows) {
  fs::create_directories(path.parent_path());
  TestDatabase database(path);
  // The journal mode cannot be switched to write-ahead logging inside a transaction, so this runs
  // before the BEGIN below.
  database.execute(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS observations(id INTEGER PRIMARY KEY, target TEXT, taken REAL, frame BLOB);"
      "CREATE INDEX IF NOT EXISTS observations_target ON observations(target, taken);"
      "CREATE TABLE IF NOT EXISTS targets(name TEXT PRIMARY KEY, ra REAL, dec REAL, notes TEXT) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS settings(key TEXT UNIQUE, value TEXT);"
      "CREATE INDEX IF NOT EXISTS targets_ra ON targets(ra);");
  // One transaction covers the rows and user_version; if a statement fails, closing the connection
  // rolls everything back. The recursive query starts from 1 unconditionally, so a count of 0
  // still inserts one row. Target names cycle from M0 to M109, giving at most 110 targets. A
  // second call on the same file adds observations but replaces the rows of targets and settings.
  database.execute("BEGIN;"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                   ") INSERT INTO observations(target, taken, frame) "
                   "SELECT 'M' || (i % 110), i * 0.5, randomblob(1024) FROM n;"
                   "INSERT OR REPLACE INTO targets SELECT DISTINCT target, length(target) * 1.5, -12.25, '观测' FROM observations;"
                   "INSERT OR REPLACE INTO settings VALUES ('theme', 'dark'), ('language', 'zh-CN');"
                   "PRAGMA user_version = " + std::to_string(user_version) + ";"
                   "COMMIT;");
}

std::string database_image(const fs::path& path) {
  TestDatabase database(path, true);
  std::string image;
  auto query = [&](const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot read test database: " + sql);
    }
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // The pointer is null for NULL and for zero-length values, hence the empty string below.
        // The type number keeps them apart: NULL becomes "5:|" and an empty text "3:|".
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        row += std::to_string(sqlite3_column_type(statement, column)) + ":" +
               std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) + "|";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  };
  image += "user_version " + query("PRAGMA user_version").at(0) + "\n";
  for (const std::string& table : query("SELECT name, sql FROM sqlite_schema ORDER BY name")) image += table + "\n";
  for (std::string table : query("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
    // Undoes the row format to get the bare name: "3:targets|" loses everything up to the first
    // colon, then the closing bar.
    table = table.substr(table.find(':') + 1);
    table.pop_back();
    // Sorting by the first column makes the text independent of storage order: id for
    // observations, name for targets, key for settings.
    const std::vector<std::string> rows = query("SELECT * FROM \"" + table + "\" ORDER BY 1");
    image += "table " + table + " rows " + std::to_string(rows.size()) + "\n";
    for (const std::string& row : rows) image += row + "\n";
  }
  return image;
}

std::string first_difference(const std::string& expected, const std::string& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Both ends must be reached together, so an image that is merely the beginning of the other
  // counts as different.
  if (at == expected.size() && at == actual.size()) return "";
  // Backs up to the start of the line holding the difference: for "a\nbc\n" against "a\nbd\n" the
  // images part at byte 3, and the line quoted starts at byte 2. At most 120 bytes are quoted.
  const std::size_t line = expected.rfind('\n', at) == std::string::npos ? 0 : expected.rfind('\n', at) + 1;
  return "images differ at byte " + std::to_string(at) + " in line: " + expected.substr(line, 120);
}

void corrupt_database(const fs::path& path) {
  const auto size = fs::file_size(path);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // Half the file size must be at least one page for page 1 to stay intact. A file of 1048576
  // bytes is overwritten from 524288 to 532479; one under 16384 bytes grows, because the 8192
  // bytes run past its end.
  file.seekp(static_cast<std::streamoff>(size / 2));
  const std::string garbage(8192, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

}  // namespace native_update::testing
