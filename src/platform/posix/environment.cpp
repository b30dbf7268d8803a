/*
 * Reads and changes environment variables, converting the UTF-16 names and values of its callers
 * to and from the UTF-8 that the C library calls use.
 */
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix_error.h"
#include "platform/text.h"

namespace native_update::platform {

std::optional<std::u16string> environment_variable(std::u16string_view name) {
  std::string key;
  // A name that cannot be converted reads as unset, and no error is recorded.
  if (!utf16_to_utf8(name, &key)) return std::nullopt;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the product never changes its own environment
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::u16string text;
  utf8_to_utf16(value, &text, /*replace_invalid=*/true);
  return text;
}

bool set_environment_variable(std::u16string_view name, const std::optional<std::u16string>& value) {
  std::string key;
  if (!utf16_to_utf8(name, &key)) return posix::fail(EINVAL);
  // No value removes the variable; an empty string keeps it, set to empty.
  if (!value) return ::unsetenv(key.c_str()) == 0 || posix::fail(errno);  // NOLINT(concurrency-mt-unsafe)
  std::string text;
  if (!utf16_to_utf8(*value, &text)) return posix::fail(EINVAL);
  return ::setenv(key.c_str(), text.c_str(), 1) == 0 || posix::fail(errno);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace native_update::platform
