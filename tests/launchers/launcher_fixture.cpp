/*
 * Builds a small installation on disk with release r2 staged beside older launchers, and gives
 * tests a way to run the replacement on it. The contents of every launcher are derived from its
 * target name, so expected bytes, sizes and digests can be computed without stored files. The
 * constructor writes the journal last, and replace and journal both start from that file.
 */
#include "launchers/launcher_fixture.h"

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "launchers/launcher_table.h"
#include "launchers/replacement.h"
#include "support/installation.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

LauncherInstallation::LauncherInstallation(bool with_launcher_record) : root_(directory_.path() / "root") {
  make_installation(root_);
  json files = json::array();
  for (const char* path : {"gui.exe", "CorvelliumCli.exe"}) {
    write_file(version_dir() / path, path);
    files.push_back({{"path", path}, {"size", std::string(path).size()}, {"sha256", sha256_hex(path)}});
  }
  // The entry points already hold indexes 0 and 1, so the launchers start at files[2].
  for (const LauncherPair& pair : kLauncherTable) {
    const std::string contents = replacement(std::string(pair.target));
    write_file(version_dir() / std::string(pair.release_path), contents);
    files.push_back({{"path", pair.release_path}, {"size", contents.size()}, {"sha256", sha256_hex(contents)}});
  }
  manifest_ = {{"release_id", "r2"}, {"sequence", 2}, {"version", "2.0.0"}, {"files", files}};

  for (const std::string target : {"Corvellium.exe", "CorvelliumCli.exe", "CorvelliumUpdate.exe"}) {
    // original has a value for these three targets; updater/CorvelliumUpdater.exe has none and is
    // therefore not written.
    write_file(root_ / target, *original(target));
  }
  if (with_launcher_record) {
    original_record_ = json{{"release_id", "r1"}, {"sequence", 1}, {"version", "1.0.0"}, {"data_epoch", "e1"}};
    write_json_file(root_ / "state" / "launchers.json", *original_record_);
  }
  write_json_file(host_path(), {{"id", "t1"}, {"phase", "updating_launchers"}});
}

bool LauncherInstallation::replace() {
  // This copy is dropped on return, so a test sees the journal only as it reached the disk.
  json host = journal();
  return replace_launchers(root_, version_dir(), manifest_, host, host_path());
}

json LauncherInstallation::journal() const { return read_json_file(host_path()); }

std::optional<std::string> LauncherInstallation::original(const std::string& target) const {
  if (target == "CorvelliumCli.exe") return replacement(target);
  if (target == "updater/CorvelliumUpdater.exe") return std::nullopt;
  return "r1 " + target;
}

std::map<std::string, std::string> LauncherInstallation::tree() const {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
    // generic_string gives "/" separators on Windows too, so keys match the literals in the tests.
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root_).generic_string()] = read_file(entry.path());
  }
  return files;
}

}  // namespace native_update::testing
