// A file's contents seen as memory, read-only, without a copy on the heap: the
// source of a patch, which the patch may reference anywhere.
//
// Common semantics: the view is the file's size when it was mapped; a file
// of 0 bytes gives an empty view without a mapping. Failures return false
// with the Windows error number as the thread's last error.
// Windows: CreateFileW (reading, sharing read and delete), CreateFileMappingW
// (PAGE_READONLY), MapViewOfFile; while the view exists the file cannot be
// truncated or overwritten. POSIX: open, mmap (PROT_READ, MAP_PRIVATE); a
// writer that truncates the file meanwhile makes reads beyond its new end
// fault, so callers map only files that nobody writes while they read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace native_update::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

  // Backend use.
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}

 private:
  void unmap();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

bool map_file_for_reading(const std::filesystem::path& path, MappedFile* mapped);

}  // namespace native_update::platform
