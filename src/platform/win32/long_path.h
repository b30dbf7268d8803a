// The form in which the Win32 backend hands an absolute path to a file call.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace native_update::platform::win32 {

// `path` in the long form, \\?\C:\... or \\?\UNC\server\share\..., so that no
// file call refuses it for being 260 characters or longer (a state file's
// temporary name adds 38 to a path the installation's limits admit). The long
// form skips the system's own normalisation, so the path is first made full
// by GetFullPathNameW, which does it (separators, "." and ".." elements).
// Relative paths and paths already in a device namespace (\\?\, \\.\) are
// returned as given, as is any path GetFullPathNameW cannot make full.
inline std::wstring long_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (given.size() >= 4 && separator(given[0]) && separator(given[1]) && (given[2] == L'?' || given[2] == L'.') &&
      separator(given[3])) {
    return given;
  }
  if (!path.is_absolute()) return given;
  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return given;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return given;
  full.resize(length);
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace native_update::platform::win32
