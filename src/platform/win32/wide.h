// The Win32 backend's view of paths and texts: UTF-16 as wchar_t.
#pragma once

#include <filesystem>
#include <string>

namespace native_update::platform::win32 {

inline const wchar_t* wide(const std::filesystem::path& path) { return path.c_str(); }
inline const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline std::u16string utf16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

}  // namespace native_update::platform::win32
