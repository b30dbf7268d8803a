// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace native_update::testing {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating its parent directories; no atomicity.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// `size` bytes that compress poorly, the same for the same seed, so that a
// patch or a compressor shows only what it reuses.
std::string varied_bytes(std::size_t size, std::uint32_t seed);

// A path the build named; on Windows a drive-relative "/..." path becomes an
// absolute one on the current drive (under Wine the drive that maps "/").
std::filesystem::path build_time_path(const char* path);

// A file of tests/data/.
std::filesystem::path test_data(std::string_view name);

}  // namespace native_update::testing
