#include "launchers/replacement.h"

#include <optional>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "launchers/launcher_table.h"
#include "launchers/publish.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// The release's entry for each table row, in table order; empty when the
// release carries no launchers at all.
std::vector<const json*> launcher_entries(const json& manifest) {
  std::vector<const json*> entries(kLauncherTable.size(), nullptr);
  std::size_t matches = 0;
  for (const json& file : manifest.at("files")) {
    const std::string path = required_text(file, "path");
    for (std::size_t row = 0; row < kLauncherTable.size(); ++row) {
      if (path != kLauncherTable[row].release_path) continue;
      ++matches;
      if (entries[row] == nullptr) entries[row] = &file;
    }
  }
  if (matches == 0) return {};
  // A row listed twice must not stand in for a missing one.
  bool every_row = true;
  for (const json* entry : entries) every_row = every_row && entry != nullptr;
  if (matches != kLauncherTable.size() || !every_row) {
    throw Error("Release contains an incomplete native launcher set");
  }
  return entries;
}

// A verified copy of the release's launcher below the transaction's new/, and
// the record of what the switch will do; nothing when the installed launcher
// is already the release's.
std::optional<json> stage_launcher(const fs::path& root, const fs::path& version_dir, const LauncherPair& pair,
                                   const json& entry, const std::string& prefix) {
  const fs::path source = join_relative(version_dir, pair.release_path);
  const fs::path target = join_relative(root, pair.target);
  if (!file_matches(source, entry)) throw Error("Launcher does not match the verified release manifest");
  if (file_matches(target, entry)) return std::nullopt;

  const std::string staged = prefix + "new/" + std::string(pair.target);
  const std::string backup = prefix + "old/" + std::string(pair.target);
  const fs::path staged_path = join_relative(root, staged);
  ensure_parent_directories(staged_path);
  if (!platform::copy_file_no_replace(source, staged_path)) raise_windows_error("copy_file");
  if (!file_matches(staged_path, entry)) throw Error("Staged launcher failed verification");

  const bool had_original = path_exists(target);
  json original = nullptr;
  if (had_original) original = {{"size", fs::file_size(target)}, {"sha256", sha256_file_hex(target)}};
  return json{{"target", pair.target}, {"staged", staged},         {"backup", backup},
              {"had_original", had_original}, {"original", original}, {"replacement", entry}};
}

void switch_launcher(const fs::path& root, const json& record) {
  const fs::path target = join_relative(root, required_text(record, "target"));
  if (record.at("had_original").get<bool>()) {
    if (!file_matches(target, record.at("original"))) throw Error("Launcher changed during update");
    const fs::path backup = join_relative(root, required_text(record, "backup"));
    ensure_parent_directories(backup);
    publish_file(target, backup, false);
  }
  ensure_parent_directories(target);
  publish_file(join_relative(root, required_text(record, "staged")), target, false);
}

}  // namespace

bool replace_launchers(const fs::path& root, const fs::path& version_dir, const json& manifest,
                       json& host_document, const fs::path& host_path) {
  const std::vector<const json*> entries = launcher_entries(manifest);
  if (entries.empty()) return false;
  // Read before anything changes, so a malformed manifest cannot stop the
  // replacement after the switch.
  const json launcher_set = {{"release_id", required_text(manifest, "release_id")},
                             {"sequence", read_unsigned(manifest, "sequence")}};

  const std::string prefix = std::string(kLauncherTransactions) + random_identifier() + "/";
  json records = json::array();
  for (std::size_t row = 0; row < kLauncherTable.size(); ++row) {
    if (auto record = stage_launcher(root, version_dir, kLauncherTable[row], *entries[row], prefix)) {
      records.push_back(std::move(*record));
    }
  }

  // The journal is on disk before the first launcher moves.
  const fs::path set_record = join_relative(root, kLauncherSetRecord);
  host_document["previous_launchers"] = path_exists(set_record) ? read_json_file(set_record) : json(nullptr);
  host_document["launcher_files"] = records;
  write_json_file(host_path, host_document);

  for (const json& record : records) switch_launcher(root, record);
  write_json_file(set_record, launcher_set);
  return true;
}

}  // namespace native_update
