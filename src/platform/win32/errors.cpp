/*
 * Wraps the thread's last-error value and Sleep, and turns a Windows error number into a
 * std::error_code of the system category.
 */
#include "platform/errors.h"

#include <windows.h>

namespace native_update::platform {

std::uint32_t last_error() { return GetLastError(); }
void set_last_error(std::uint32_t error) { SetLastError(error); }
std::error_code system_error_code(std::uint32_t error) {
  return {static_cast<int>(error), std::system_category()};
}

void sleep_milliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace native_update::platform
