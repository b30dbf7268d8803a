// Platform failures are reported as Windows error numbers on every backend.
//
// A platform call that fails returns false (or an empty optional) and leaves
// its error number as the calling thread's last error, like the Win32 calls
// themselves do. Windows: GetLastError / SetLastError. POSIX: a thread-local
// number, filled from errno by the backend's one translation function.
#pragma once

#include <cstdint>
#include <system_error>

namespace native_update::platform {

std::uint32_t last_error();
void set_last_error(std::uint32_t error);

// `error` as the standard library's code of this platform, for failures the
// core reports as file-system errors. POSIX: the errno it came from.
std::error_code system_error_code(std::uint32_t error);

// Windows numbers the core compares against.
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kLockViolation = 33;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kAlreadyExists = 183;

// Sleeps the calling thread.
void sleep_milliseconds(std::uint32_t milliseconds);

}  // namespace native_update::platform
