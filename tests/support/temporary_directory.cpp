/*
 * Gives tests a directory of their own, plain file reading and writing that throws on failure, and
 * repeatable filler bytes.
 */
#include "support/temporary_directory.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/digest.h"
#include "foundation/paths.h"

namespace native_update::testing {
namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
  // The canonical form, so tests are not refused for a link above the temp directory.
  path_ = fs::canonical(fs::temp_directory_path()) / ("corvellium-test-" + random_identifier());
  fs::create_directories(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
  // The overload with an error code does not throw, which would end the process from a destructor;
  // a directory that cannot be removed is left behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed here so that a failed write of buffered data is reported and not lost when the stream
  // closes.
  if (!out.flush()) throw std::runtime_error("cannot write test file " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string varied_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1664525 + 1013904223;
    // Takes the top byte, because the low byte of such a generator repeats after at most 256
    // steps.
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

fs::path build_time_path(const char* path) { return fs::absolute(path).make_preferred(); }

fs::path test_data(std::string_view name) { return build_time_path(CORVELLIUM_TEST_DATA_DIR) / name; }

}  // namespace native_update::testing
