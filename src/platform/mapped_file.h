// A file's contents seen as memory, without a copy on the heap: read-only, the
// source of a patch, which the patch may reference anywhere; writable, the
// file a patch makes, which is also the history the patch refers back to.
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
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/files.h"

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

// A file made at a size fixed in advance by writing into its memory. The pages
// are the file's own (file-backed), so writing a large file this way holds no
// anonymous memory of its size.
// Windows: CreateFileW (read and write, sharing reads, CREATE_ALWAYS),
// CreateFileMappingW (PAGE_READWRITE at the size), MapViewOfFile; flush is
// FlushViewOfFile then FlushFileBuffers. POSIX: open (O_CREAT | O_TRUNC,
// 0755 before the umask, regular files only), posix_fallocate to the size so
// that a full volume fails here rather than as a fault while writing, mmap
// (MAP_SHARED); flush is msync(MS_SYNC) then fsync.
class MappedOutputFile {
 public:
  MappedOutputFile() = default;
  MappedOutputFile(MappedOutputFile&& other) noexcept;
  MappedOutputFile& operator=(MappedOutputFile&& other) noexcept;
  MappedOutputFile(const MappedOutputFile&) = delete;
  MappedOutputFile& operator=(const MappedOutputFile&) = delete;
  ~MappedOutputFile();

  std::span<char> bytes() const { return {data_, size_}; }
  // Returns once the bytes written are on stable storage; a durable flush of
  // the fault hook.
  bool flush();
  // Unmaps and closes; what was written stays in the file.
  void close();

  // Backend use.
  MappedOutputFile(File file, char* data, std::size_t size) : file_(std::move(file)), data_(data), size_(size) {}

 private:
  void unmap();

  File file_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Creates the file at `path`, or empties an existing one, and gives it `size`
// bytes (zeros until written). A durable open_for_writing of the fault hook.
// A size of 0 gives an empty view without a mapping.
bool map_file_for_writing(const std::filesystem::path& path, std::uint64_t size, MappedOutputFile* mapped);

}  // namespace native_update::platform
