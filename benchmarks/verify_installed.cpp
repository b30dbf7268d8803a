// The driver of benchmarks/verify.sh: an installed release checked against
// its signed record, as the repair does before the update check.
//   verify_installed prepare ROOT BIG_OBJECT SMALL_FILES
//       ROOT: an installation on r1, the fake application plus BIG_OBJECT
//       (when not "-") as data/big.bin and small files up to SMALL_FILES
//       files in all, with r1's native-release record
//   verify_installed run ROOT     repair_installed_release, which must find
//                                 nothing to restore
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "benchmark_release.h"
#include "engine/release_repair.h"
#include "foundation/state_files.h"
#include "installation/installation.h"
#include "support/fake_app.h"
#include "support/repository.h"

namespace {
namespace fs = std::filesystem;
using namespace native_update;
using nlohmann::json;

int prepare(const fs::path& root, const std::string& big_object, std::size_t small_files) {
  const testing::ReleaseFiles active = testing::fake_release_files("r1");
  benchmarks::make_installation_on_r1(root, "https://updates.invalid/", active);
  testing::write_runnable_launchers(root, active);
  json files = testing::file_entries(active);
  const fs::path objects = root.parent_path() / "objects";
  const std::size_t own = files.size();
  benchmarks::add_benchmark_files(files, objects, big_object, small_files);
  for (std::size_t i = own; i < files.size(); ++i) {
    const fs::path file = root / "versions" / "r1" / files[i].at("path").get<std::string>();
    fs::create_directories(file.parent_path());
    fs::rename(objects / files[i].at("sha256").get<std::string>(), file);
  }
  json record = testing::release_document("r1", 1);
  record["files"] = files;
  write_json_file(root / "state" / "native-releases" / "r1.json", record);
  return 0;
}

int run(const fs::path& root) {
  InstallationContext context = open_installation(root, true);
  const json result = repair_installed_release(context);
  if (result.at("state") != "verified") {
    std::cerr << "the installation does not verify: " << result.dump() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "prepare" && argc == 5) return prepare(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    if (mode == "run" && argc == 3) return run(argv[2]);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  std::cerr << "usage: verify_installed prepare ROOT BIG_OBJECT COUNT | run ROOT\n";
  return 2;
}
