// The engine's side of benchmarks/end_to_end.sh: an installation on r1 that
// updates from a repository made by corvellium-publish.
//   end_to_end release-files DIR ID
//       writes release ID of the fake application (its probes, launchers and
//       a data file) into DIR, for corvellium-publish release --from DIR
//   end_to_end prepare ROOT URL ROOT_JSON
//       an installation on r1 whose update server is URL and whose trust
//       anchor is the repository's first root, ROOT_JSON
//   end_to_end check ROOT    the check alone (one trusted refresh)
//   end_to_end fetch ROOT    the check and the download (which refreshes again)
//   end_to_end run ROOT      check, download and install
//   end_to_end reset ROOT    back to r1 with nothing cached, downloaded or staged
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "benchmark_release.h"
#include "engine/install.h"
#include "engine/recovery.h"
#include "engine/release_check.h"
#include "engine/release_download.h"
#include "foundation/state_files.h"
#include "installation/installation.h"
#include "support/fake_app.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace {
namespace fs = std::filesystem;
using namespace native_update;
using nlohmann::json;

void prepare(const fs::path& root, const std::string& url, const fs::path& trusted_root) {
  benchmarks::make_installation_on_r1(root, url, testing::fake_release_files("r1"));
  testing::write_file(root / "trust" / "root.json", testing::read_file(trusted_root));
}

// One context for the whole update, as the repair runs it.
void fetch(InstallationContext& context) {
  check_for_update(context);
  download_release(context);
}

void reset(const fs::path& root) {
  InstallationContext context = open_installation(root, true);
  recover_interrupted_install(context);
  for (const char* path : {"cache", "staging", "state/native-releases", "state/ready.json", "state/database-backups"}) {
    fs::remove_all(root / path);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "versions")) {
    if (entry.path().filename() != "r1") fs::remove_all(entry.path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "release-files" && argc == 4) {
      testing::write_runnable_files(argv[2], testing::fake_release_files(argv[3]));
      return 0;
    }
    if (mode == "prepare" && argc == 5) {
      prepare(argv[2], argv[3], argv[4]);
      return 0;
    }
    if (mode == "check" && argc == 3) {
      InstallationContext context = open_installation(argv[2], true);
      check_for_update(context);
      return 0;
    }
    if (mode == "fetch" && argc == 3) {
      InstallationContext context = open_installation(argv[2], true);
      fetch(context);
      return 0;
    }
    if (mode == "run" && argc == 3) {
      InstallationContext context = open_installation(argv[2], true);
      fetch(context);
      install_release(context);
      return 0;
    }
    if (mode == "reset" && argc == 3) {
      reset(argv[2]);
      return 0;
    }
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  std::cerr << "usage: end_to_end release-files DIR ID | prepare ROOT URL ROOT_JSON | check ROOT | fetch ROOT | run ROOT | reset ROOT\n";
  return 2;
}
