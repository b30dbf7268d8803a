/*
 * Reads and sets variables of this process's environment, telling one that is not set from one
 * that is empty.
 */
#include "platform/environment.h"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.h"

namespace native_update::platform {
using win32::wide;

std::optional<std::u16string> environment_variable(std::u16string_view name) {
  // A string_view need not end in a NUL, which the Windows call requires.
  const std::u16string key(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also returns 0, without setting an error.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide(key), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::u16string();
    }
    // On success the length leaves out the NUL; for a short buffer it is the size needed, NUL
    // included, hence the retry.
    if (length < buffer.size()) return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
    buffer.resize(length);
  }
}

bool set_environment_variable(std::u16string_view name, const std::optional<std::u16string>& value) {
  const std::u16string key(name);
  // Null deletes the variable.
  return SetEnvironmentVariableW(wide(key), value ? wide(*value) : nullptr) != 0;
}

}  // namespace native_update::platform
