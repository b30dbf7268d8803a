// Application databases for tests: built with SQL, compared whole.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

namespace native_update::testing {

// An open connection, read-write (the file created when missing) or
// read-only, closed on destruction.
class TestDatabase {
 public:
  explicit TestDatabase(const std::filesystem::path& path, bool read_only = false);
  // Runs `sql` (several statements allowed); throws on failure.
  void execute(const std::string& sql);
  // SQLITE_OK or the failing code, for statements a test expects to fail.
  int try_execute(const std::string& sql);
  sqlite3* get() const { return connection_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* connection) const { sqlite3_close(connection); }
  };
  std::unique_ptr<sqlite3, Close> connection_;
};

// A database of realistic shape in write-ahead-log mode: three tables, two
// indexes and about `rows` rows of 1 KiB, user_version `user_version`.
void make_realistic_database(const std::filesystem::path& path, int user_version, int rows);

// Everything a restore must bring back: user_version, the schema and every
// row of every table, in a text that names the first difference readably.
std::string database_image(const std::filesystem::path& path);

// "" when two database images are equal, else where they first differ.
std::string first_difference(const std::string& expected, const std::string& actual);

// Overwrites the middle of the file with garbage, leaving page 1 readable.
void corrupt_database(const std::filesystem::path& path);

}  // namespace native_update::testing
