// The publisher's failures of POSIX calls, with the system's own words.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/errors.h"

namespace corvellium_publish {

// Raises "WHAT: PATH: <the text of errno>".
[[noreturn]] inline void raise_errno(const std::string& what, const std::filesystem::path& path) {
  throw native_update::Error(what + ": " + path.string() + ": " + std::generic_category().message(errno));
}

}  // namespace corvellium_publish
