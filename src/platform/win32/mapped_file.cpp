#include "platform/mapped_file.h"

#include <windows.h>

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
    SetLastError(error);
    return false;
  }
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

}  // namespace native_update::platform
