/*
 * Builds an installation in two stages, on disk and in memory, so that later documents can be
 * derived from the earlier ones. The base constructor writes the general installation, the
 * database, the legacy release and the bridge component, keeping the manifest and component as
 * members. The derived constructor then copies launchers out of that component and records the
 * layered state. The remaining methods rewrite single state files of the finished installation.
 */
#include "support/layered_installation.h"

#include <sqlite3.h>

#include <stdexcept>

#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "layered/bridge_policy.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

void make_database(const fs::path& path, int user_version) {
  fs::create_directories(path.parent_path());
  sqlite3* connection = nullptr;
  const int opened = sqlite3_open_v2(path_to_utf8(path).c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                     nullptr);
  const std::string sql = "CREATE TABLE IF NOT EXISTS t(x); PRAGMA user_version = " + std::to_string(user_version) + ";";
  const bool written = opened == SQLITE_OK && sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // Needed even when the open failed, as SQLite may still have handed out a connection; closing a
  // null one does nothing.
  sqlite3_close(connection);
  if (!written) throw std::runtime_error("cannot write test database " + path.string());
}

LegacyInstallation::LegacyInstallation(const fs::path& root, int database_schema,
                                       const std::function<void(json& bridge)>& change_bridge)
    : root_(root), database_schema_(database_schema) {
  json install = default_install_document();
  install["test_local"] = true;
  install["legacy_workspace"] = path_to_utf8(root_ / "workspace");
  make_installation(root_, install);
  set_database_schema(database_schema_);

  legacy_manifest_ = release_document(kLegacyId, kLegacySequence);
  // Set before the identity and the bridge source are taken from the manifest below, so both are
  // made from the final version.
  legacy_manifest_["version"] = "2.5.1";
  write_files(root_ / "versions" / kLegacyId, application_files(kLegacyId));
  // Replaces the r1 document that make_installation wrote.
  write_file(root_ / "state" / "active.json", serialise_json(legacy_identity()));

  component_ = bridge_component(kBridgeId, json::array({bridge_source(legacy_manifest_, "legacy251", database_schema_)}),
                                change_bridge);
  component_.write(component_dir());
}

json LegacyInstallation::legacy_identity() const { return release_identity(legacy_manifest_); }

void LegacyInstallation::set_database_schema(int user_version) const {
  make_database(root_ / "workspace" / "cv.db", user_version);
}

LayeredInstallation::LayeredInstallation(const fs::path& root, const std::string& origin, int database_schema)
    : LegacyInstallation(root, database_schema), origin_(origin) {
  for (const LauncherPair& launcher : kLauncherTable) {
    // Matches by path inside the release and writes to the launcher's target below the root. A
    // table entry without a matching component file is skipped silently.
    for (const ReleaseFile& file : component().files) {
      if (file.path == launcher.release_path) write_file(root / path_from_utf8(launcher.target), file.bytes);
    }
  }
  write_layered_state(layered_state());
}

// Built afresh from the constructor's values. source_schema is therefore the schema given at
// construction, even after set_database_schema has changed the database: built with 17 and then
// set to 18, it still says 17.
json LayeredInstallation::layered_state() const {
  return {{"protocol", 2},
          {"bridge_id", kBridgeId},
          {"previous_bridge_id", ""},
          {"origin", origin_},
          {"initial_track", "legacy251"},
          {"source", legacy_identity()},
          {"source_schema", database_schema()},
          {"bridge_sequence", kBridgeSequence}};
}

void LayeredInstallation::write_layered_state(const json& state) const {
  write_file(root() / "state" / "layered.json", serialise_json(state));
}

// Writes only the two state documents; the release's files are not put in versions/. `release`
// must hold a release_id, otherwise at() throws before anything is written.
void LayeredInstallation::activate(const json& release) const {
  const std::string release_id = release.at("release_id").get<std::string>();
  write_file(root() / "state" / "native-releases" / (release_id + ".json"), serialise_json(release));
  write_file(root() / "state" / "active.json", serialise_json(release_identity(release)));
}

void LayeredInstallation::write_policy(bool allow_beta, std::uint64_t update_revision) const {
  write_file(root() / "state" / "update-policy.json",
             serialise_json({{"allow_beta", allow_beta}, {"update_revision", update_revision}}));
}

}  // namespace native_update::testing
