// The install side of benchmarks/install.sh: an installation that has
// downloaded a release, installed again and again.
//   install_release prepare DIR URL BIG_OBJECT SMALL_FILES
//       DIR/www: a signed repository (served at URL) whose release r2 is the
//       fake application, BIG_OBJECT (when not "-") as data/big.bin and small
//       files up to SMALL_FILES files in all; DIR/root: an installation on r1
//       (the fake application) that names URL. Run `download` next, with
//       DIR/www served at URL.
//   install_release download ROOT     download_release of that installation
//   install_release run ROOT          install_release
//   install_release reset ROOT        rolls the install back and removes what
//                                     it staged, so that the next run stages
//                                     every file again
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "benchmark_release.h"
#include "engine/install.h"
#include "engine/recovery.h"
#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "installation/installation.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/installation.h"
#include "support/repository.h"
#include "support/temporary_directory.h"

namespace {
namespace fs = std::filesystem;
using namespace native_update;
using nlohmann::json;

// The fake application's programs, its behaviour, the launchers and a data
// file.
testing::ReleaseFiles application(const std::string& release_id) {
  testing::ReleaseFiles files;
  for (const char* program : {"gui.exe", "CorvelliumCli.exe", "CorvelliumCliCore.exe"}) {
    files.push_back({program, testing::read_file(testing::fake_app_build_directory() / program)});
  }
  files.push_back({"fake-app.json", "{}"});
  for (const char* launcher : {"native-update/Corvellium.exe", "native-update/CorvelliumCli.exe",
                               "native-update/CorvelliumUpdater.exe", "native-update/NativeUpdateCenter.exe"}) {
    files.push_back({launcher, std::string("launcher ") + launcher + " of " + release_id});
  }
  files.push_back({"data/notes.txt", "release " + release_id});
  return files;
}

int prepare(const fs::path& directory, const std::string& url, const std::string& big_object, std::size_t small_files) {
  const testing::ReleaseFiles active = application("r1");
  const testing::ReleaseFiles candidate = application("r2");
  testing::TestHttpServer server;
  for (const auto& file : candidate) server.put("objects/" + sha256_hex(file.bytes), file.bytes);
  json files = testing::file_entries(candidate);
  benchmarks::add_benchmark_files(files, directory / "www" / "objects", big_object, small_files);
  json manifest = testing::release_document("r2", 2);
  manifest["files"] = files;
  testing::TestRepository repository(server, "stable", "");
  repository.publish_release(manifest, 1);
  server.save(directory / "www");
  benchmarks::make_installation_on_r1(directory / "root", url, active);
  return 0;
}

void reset(const fs::path& root) {
  InstallationContext context = open_installation(root, true);
  recover_interrupted_install(context);
  fs::remove_all(root / "versions" / "r2");
  fs::remove_all(root / "staging");
  fs::remove_all(root / "state" / "native-releases");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "prepare" && argc == 6) return prepare(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
    if (mode == "download" && argc == 3) {
      InstallationContext context = open_installation(argv[2], true);
      download_release(context);
      return 0;
    }
    if (mode == "run" && argc == 3) {
      InstallationContext context = open_installation(argv[2], true);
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
  std::cerr << "usage: install_release prepare DIR URL BIG_OBJECT COUNT | download ROOT | run ROOT | reset ROOT\n";
  return 2;
}
