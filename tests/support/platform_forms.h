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

}  // namespace native_update::testing
