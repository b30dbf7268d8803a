/*
 * Writes the documents that make a directory look like a managed installation and checks its
 * object cache afterwards. make_installation lays down the state, the trust root and an empty
 * versions directory; the workspace variant adds one key to the install document and delegates to
 * it.
 */
#include "support/installation.h"

#include "foundation/digest.h"
#include "foundation/text.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace fs = std::filesystem;

nlohmann::json default_install_document() {
  return {{"platform", "windows-x64"}, {"protocol", 1}};
}

// The active document names release r1, but no files for it are put in versions/. A caller that
// needs a real active release overwrites state/active.json afterwards.
void make_installation(const fs::path& root, const nlohmann::json& install) {
  write_file(root / "state" / "install.json", install.dump(2));
  write_file(root / "state" / "active.json",
             nlohmann::json{{"release_id", "r1"}, {"version", "1.0.0"}, {"sequence", 1}, {"data_epoch", "e1"}}
                 .dump(2));
  write_file(root / "trust" / "root.json", read_file(test_data("publisher-root.json")));
  fs::create_directories(root / "versions");
}

fs::path make_installation_with_workspace(const fs::path& directory) {
  nlohmann::json install = default_install_document();
  install["legacy_workspace"] = path_to_utf8(directory / "workspace");
  make_installation(directory / "root", install);
  return directory / "workspace" / "cv.db";
}

std::vector<std::string> misnamed_cache_objects(const fs::path& root) {
  std::vector<std::string> misnamed;
  const fs::path objects = root / "cache" / "objects";
  if (!fs::exists(objects)) return misnamed;
  for (const fs::directory_entry& entry : fs::directory_iterator(objects)) {
    const std::string name = path_to_utf8(entry.path().filename());
    // A SHA-256 in hex has 64 characters; entries with names of another length are passed over,
    // not reported.
    if (name.size() == 64 && sha256_file_hex(entry.path()) != name) misnamed.push_back(name);
  }
  return misnamed;
}

}  // namespace native_update::testing
