#include "platform/errors.h"

#include <windows.h>

namespace native_update::platform {

std::uint32_t last_error() { return GetLastError(); }
void set_last_error(std::uint32_t error) { SetLastError(error); }
void sleep_milliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace native_update::platform
