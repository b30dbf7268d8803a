// An installation with a staged release r2 whose launchers differ from the
// installed ones in three ways: Corvellium.exe and CorvelliumUpdate.exe are
// older, CorvelliumCli.exe is already r2's, and updater/ does not exist.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temporary_directory.h"

namespace native_update::testing {

class LauncherInstallation {
 public:
  explicit LauncherInstallation(bool with_launcher_record = true);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path version_dir() const { return root_ / "versions" / "r2"; }
  std::filesystem::path host_path() const { return root_ / "state" / "transaction.json"; }

  // r2's manifest: the entry points and the four launchers.
  const nlohmann::json& manifest() const { return manifest_; }
  // replace_launchers on the host document as written to host_path.
  bool replace();
  nlohmann::json journal() const;

  // What was installed before any replacement: a launcher's contents, nothing
  // where none was.
  std::optional<std::string> original(const std::string& target) const;
  static std::string replacement(const std::string& target) { return "r2 " + target; }
  // The launcher record as it was, or nothing.
  std::optional<nlohmann::json> original_record() const { return original_record_; }

  // Every file below the root (relative "/" path -> contents).
  std::map<std::string, std::string> tree() const;

 private:
  TemporaryDirectory directory_;
  std::filesystem::path root_;
  nlohmann::json manifest_;
  std::optional<nlohmann::json> original_record_;
};

}  // namespace native_update::testing
