// The download side of benchmarks/download.sh: the object transfer alone, and
// whole releases prepared for a static server to serve.
//   download_object fetch URL LENGTH DESTINATION
//       download_object_to_file of URL/objects/object
//   download_object release-prepare DIR URL BIG_OBJECT SMALL_FILES
//       DIR/www: a signed repository (served at URL) whose release r2 holds
//       the active release's files, BIG_OBJECT (when not "-") as data/big.bin,
//       and small files up to SMALL_FILES files in all (objects written below DIR/www);
//       DIR/root: an installation on r1 that names URL
//   download_object release-run ROOT
//       download_release of that installation
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "benchmark_release.h"
#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "installation/installation.h"
#include "support/http_server.h"
#include "support/installation.h"
#include "support/repository.h"
#include "support/temporary_directory.h"
#include "transport/download.h"

namespace {
namespace fs = std::filesystem;
using namespace native_update;
using nlohmann::json;

int prepare_release(const fs::path& directory, const std::string& url, const std::string& big_object,
                    std::size_t small_files) {
  const testing::ReleaseFiles active = testing::application_files("r1");
  json files = testing::file_entries(active);
  benchmarks::add_benchmark_files(files, directory / "www" / "objects", big_object, small_files);
  json manifest = testing::release_document("r2", 2);
  manifest["files"] = files;

  testing::TestHttpServer server;
  testing::TestRepository repository(server, "stable", "");
  repository.publish_release(manifest, 1);
  server.save(directory / "www");
  benchmarks::make_installation_on_r1(directory / "root", url, active);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc == 5) {
    const UpdateEndpoint endpoint = parse_update_endpoint(argv[2], true);
    download_object_to_file(endpoint, "objects/object", argv[4], std::strtoull(argv[3], nullptr, 10), nullptr);
    return 0;
  }
  if (mode == "release-prepare" && argc == 6) {
    return prepare_release(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  }
  if (mode == "release-run" && argc == 3) {
    InstallationContext context = open_installation(argv[2], true);
    download_release(context);
    return 0;
  }
  std::cerr << "usage: download_object fetch URL LENGTH DESTINATION | release-prepare DIR URL BIG_OBJECT COUNT |"
               " release-run ROOT\n";
  return 2;
}
