/*
 * Maps whole files into memory, either to read existing contents or to fill a new file of known
 * size. Each function opens the file, creates a mapping, takes a view and closes the mapping
 * handle, since the view alone keeps the memory valid. A written file also keeps its File, which
 * flush needs after the pages are written out.
 */
#include "platform/mapped_file.h"

#include <windows.h>

#include <utility>

#include "platform/fault_injection.h"
#include "platform/win32/long_path.h"

namespace native_update::platform {
using win32::long_path;

void MappedFile::unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

bool map_file_for_reading(const std::filesystem::path& path, MappedFile* mapped) {
  const HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    // CloseHandle may change the thread's last error, so the caller gets the one from the failed
    // query.
    SetLastError(error);
    return false;
  }
  // Windows refuses to map an empty file, so it succeeds here with an empty MappedFile.
  if (size.QuadPart == 0) {
    CloseHandle(file);
    *mapped = MappedFile();
    return true;
  }
  // The view keeps the mapping, and the mapping the file, for its lifetime.
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  DWORD error = mapping == nullptr ? GetLastError() : 0;
  CloseHandle(file);
  if (mapping == nullptr) {
    SetLastError(error);
    return false;
  }
  const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  error = data == nullptr ? GetLastError() : 0;
  CloseHandle(mapping);
  if (data == nullptr) {
    SetLastError(error);
    return false;
  }
  *mapped = MappedFile(static_cast<const char*>(data), static_cast<std::size_t>(size.QuadPart));
  return true;
}

void MappedOutputFile::unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

bool MappedOutputFile::flush() {
  if (fail_durable_operation(DurableKind::flush)) return false;
  // The order matters: this hands the changed pages to the file system, and FlushFileBuffers then
  // forces them to the device. Length 0 means the whole view; an empty file has none.
  if (data_ != nullptr && !FlushViewOfFile(data_, 0)) return false;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(file_.native())) != 0;
}

// An existing file is truncated. The size goes to the mapping as two halves: 5 GiB (0x140000000)
// becomes high 1 and low 0x40000000.
bool map_file_for_writing(const std::filesystem::path& path, std::uint64_t size, MappedOutputFile* mapped) {
  if (fail_durable_operation(DurableKind::open_for_writing, path)) return false;
  const HANDLE handle = CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  File file(reinterpret_cast<std::intptr_t>(handle));
  if (size == 0) {
    *mapped = MappedOutputFile(std::move(file), nullptr, 0);
    return true;
  }
  // The mapping extends the file to its size; the view keeps the mapping.
  const HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) return false;
  void* data = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  const DWORD error = data == nullptr ? GetLastError() : 0;
  CloseHandle(mapping);
  if (data == nullptr) {
    SetLastError(error);
    return false;
  }
  *mapped = MappedOutputFile(std::move(file), static_cast<char*>(data), static_cast<std::size_t>(size));
  return true;
}

}  // namespace native_update::platform
