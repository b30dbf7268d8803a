/*
 * Works out which database file the installation uses and reads its schema number. database_path
 * goes through its sources from weakest to strongest, each replacing the result before it: the
 * user profile, the workspace variable, the install document's legacy_workspace, then its
 * config_path. database_user_version opens the resulting file read-only.
 */
#include "database/location.h"

#include <string>

#include "database/sqlite_handles.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/environment.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// An unset variable and an empty one look the same to callers.
std::u16string environment_text(std::u16string_view name) {
  return platform::environment_variable(name).value_or(std::u16string());
}

std::int32_t read_user_version(const fs::path& path) {
  sqlite3* opened = nullptr;
  const int open_result =
      sqlite3_open_v2(path_to_utf8(path).c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still hand back a connection that must be closed.
  const Connection connection(opened);
  if (open_result != SQLITE_OK) throw Error("Cannot read database compatibility");

  sqlite3_stmt* prepared = nullptr;
  const int prepare_result = sqlite3_prepare_v2(connection.get(), "PRAGMA user_version", -1, &prepared, nullptr);
  // Declared after the connection, so finalised before it is closed.
  const Statement statement(prepared);
  // SQLite reads the file only when it needs to, so a file that is no database usually passes the
  // open and fails here.
  if (prepare_result != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW) {
    throw Error("Cannot read database schema");
  }
  return sqlite3_column_int(statement.get(), 0);
}

}  // namespace

fs::path configured_database(const std::string& config_path) {
  const json config = read_json_file(path_from_utf8(config_path));
  const std::string db = reading_document(config_path, [&] {
    return has_member(config, "db") ? required_text(config, "db") : std::string("cv.db");
  });
  // A relative name is taken from the configuration file's directory, not the current one:
  // "data/cv.db" named in /srv/app/config.json gives /srv/app/data/cv.db.
  if (is_absolute_path_text(to_utf16(db))) return path_from_utf8(db);
  return path_from_utf8(config_path).parent_path() / path_from_utf8(db);
}

fs::path database_path(const InstallationContext& context) {
  const json& install = context.install_document;
  // Without USERPROFILE this is the relative "cv/cv.db", which the final check rejects unless a
  // stronger source replaces it.
  fs::path result = fs::path(environment_text(u"USERPROFILE")) / "cv/cv.db";

  const std::u16string workspace = environment_text(u"CORVELLIUM_RESTART_CV_DIR");
  if (!workspace.empty()) {
    // Raised even when the install document would have replaced this path further down.
    if (!is_absolute_path_text(workspace)) throw Error("Application workspace must be absolute");
    result = fs::path(workspace) / "cv.db";
  }

  const std::string install_name = path_to_utf8(join_relative(context.root, "state/install.json"));
  if (has_member(install, "legacy_workspace")) {
    const std::string legacy_workspace =
        reading_document(install_name, [&] { return required_text(install, "legacy_workspace"); });
    result = path_from_utf8(legacy_workspace) / "cv.db";
  }

  const std::string config_path =
      reading_document(install_name, [&] { return optional_text(install, "config_path"); });
  if (!config_path.empty()) result = configured_database(config_path);

  // Both tests: a Windows form on POSIX passes the text rule yet would be
  // taken relative to the current directory.
  if (!is_absolute_path_text(result.u16string()) || !result.is_absolute()) {
    throw Error("Database path must be absolute");
  }
  // Resolves dots in the text alone, without touching the disk: /srv/app/../cv.db becomes
  // /srv/cv.db.
  return result.lexically_normal();
}

std::int32_t database_user_version(const InstallationContext& context) {
  const fs::path path = database_path(context);
  if (!fs::is_regular_file(path_status(path))) throw Error("Database missing; refusing to infer update compatibility");
  return read_user_version(path);
}

}  // namespace native_update
