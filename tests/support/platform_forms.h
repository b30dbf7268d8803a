// Path forms that differ between the platforms the suite runs on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace native_update::testing {

// True where paths have drive letters (the Windows build, also under Wine).
inline bool windows_paths() { return std::filesystem::path("C:/").has_root_name(); }

// Roots that name a network share or a device namespace.
inline std::vector<std::string> network_roots() {
  if (windows_paths()) return {"\\\\host\\share\\root", "\\\\?\\C:\\root"};
  return {"//host/share/root"};
}

// Makes `link` a directory link to `target`; false where the platform cannot
// (Wine implements neither symbolic links nor junctions for programs).
inline bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  return !error;
}

inline constexpr const char* kNoDirectoryLinks =
    "Linux only: this platform cannot make a directory link (Wine implements no reparse points)";

}  // namespace native_update::testing
