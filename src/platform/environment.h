// The process environment.
// Windows: GetEnvironmentVariableW / SetEnvironmentVariableW (UTF-16).
// POSIX: getenv / setenv / unsetenv; names and values are UTF-8, and a value
// that is not is read with each ill-formed sequence as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace native_update::platform {

// The variable's value; nothing when it is not set (set but empty is "").
std::optional<std::u16string> environment_variable(std::u16string_view name);

// Sets the variable, or removes it when `value` is nothing. For tests and for
// the program's own start-up; not thread-safe against readers on POSIX.
bool set_environment_variable(std::u16string_view name, const std::optional<std::u16string>& value);

}  // namespace native_update::platform
