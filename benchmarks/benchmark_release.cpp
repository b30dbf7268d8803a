/*
 * Builds the on-disk fixtures that the benchmark drivers start from. One function extends a
 * release's file entries and stores each added object under its SHA-256, so entry and object are
 * tied by digest. The other lays out an installation whose state records name r1.
 */
#include "benchmark_release.h"

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "support/fake_app.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace native_update::benchmarks {
namespace fs = std::filesystem;
using nlohmann::json;

void add_benchmark_files(json& files, const fs::path& objects, const std::string& big_object, std::size_t count) {
  if (big_object != "-") {
    const std::string digest = sha256_file_hex(big_object);
    files.push_back({{"path", "data/big.bin"}, {"size", fs::file_size(big_object)}, {"sha256", digest}});
    fs::create_directories(objects);
    fs::copy_file(big_object, objects / digest, fs::copy_options::overwrite_existing);
  }
  // Entries already in `files` count towards `count`: with 9 present and a count of 12, i runs
  // from 0 to 2. A list already that long gains nothing.
  for (std::size_t i = 0; files.size() < count; ++i) {
    // The index keeps the digests distinct once the filler letter repeats at i = 26. File 0 has 13
    // + 1024 = 1037 bytes.
    const std::string bytes = "small file " + std::to_string(i) + "\n" + std::string(1024, static_cast<char>('a' + i % 26));
    const std::string digest = sha256_hex(bytes);
    testing::write_file(objects / digest, bytes);
    files.push_back({{"path", "data/small/" + std::to_string(i) + ".bin"}, {"size", bytes.size()}, {"sha256", digest}});
  }
}

void make_installation_on_r1(const fs::path& root, const std::string& url, const testing::ReleaseFiles& active) {
  json install = testing::default_install_document();
  install["base_url"] = url;
  install["test_local"] = true;
  testing::make_installation(root, install);
  testing::write_runnable_files(root / "versions" / "r1", active);
  write_json_file(root / "state" / "active.json",
                  {{"release_id", "r1"}, {"version", "2.5.1"}, {"sequence", 1}, {"data_epoch", "e1"}});
  write_json_file(root / "state" / "launchers.json", {{"release_id", "r1"}, {"sequence", 1}});
  write_json_file(root / "state" / "native-initial-verified.json", {{"release_id", "r1"}, {"verified", true}});
}

}  // namespace native_update::benchmarks
