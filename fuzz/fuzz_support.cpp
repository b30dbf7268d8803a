/*
 * Supplies the fuzz targets with property checks, parsed input and files on disk. A broken
 * property aborts the process, whereas unparsable input merely becomes null. Fixture directories
 * are registered in one process-wide list whose destructor deletes them at normal exit.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "foundation/state_files.h"
#include "launchers/launcher_table.h"
#include "support/signing_keys.h"

namespace native_update::fuzzing {
namespace fs = std::filesystem;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// The text "null" gives the same result as a parse failure, so callers cannot tell them apart.
nlohmann::json parse_or_null(std::string_view text) {
  try {
    return parse_json_strict(text, kJsonLimit);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const nlohmann::json& test_root() {
  // Built on the first call and kept, so the reference stays valid across fuzz iterations.
  static const nlohmann::json root = testing::test_publisher_root();
  return root;
}

std::vector<std::pair<std::string, std::string>> fixture_files(const std::string& id) {
  std::vector<std::pair<std::string, std::string>> files = {{"gui.exe", id + " gui"}, {"CorvelliumCli.exe", id + " cli"}};
  for (const LauncherPair& launcher : kLauncherTable) {
    files.emplace_back(std::string(launcher.release_path), id + " " + std::string(launcher.target));
  }
  files.emplace_back("data/app.dat", id + " data");
  return files;
}

namespace {

// Removed when the process ends normally; a crash leaves them for a look.
struct Directories {
  std::vector<fs::path> paths;
  ~Directories() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    for (const fs::path& path : paths) fs::remove_all(path, ignored);
  }
};

}  // namespace

fs::path fresh_directory(const std::string& name) {
  static Directories directories;
  // The random suffix keeps parallel fuzzing processes apart.
  fs::path directory = fs::temp_directory_path() / ("corvellium-fuzz-" + name + "-" + std::to_string(std::random_device()()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  // canonical() requires an existing path, so it must follow the creation.
  directory = fs::canonical(directory);
  directories.paths.push_back(directory);
  return directory;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fuzz fixture " + path.string());
}

}  // namespace native_update::fuzzing
