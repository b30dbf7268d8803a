// Naming the programs that keep a file busy, so a user can close them: a
// virus scanner, an indexer, a preview, a second copy of the application.
// Nothing here closes, signals or ends a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace native_update {

// One Chinese line naming each process other than this one that holds any of
// `paths` (platform/holders.h), by executable name and process id; nothing
// when none is found or the system cannot tell. The thread's last error is
// left as it was.
std::optional<std::string> holder_line(const std::vector<std::filesystem::path>& paths);

// `message`, followed by the holder line of `paths` when `error` is one that
// a holder causes (5, 32, 33) and a holder is found.
std::string naming_holders(std::string message, std::uint32_t error, const std::vector<std::filesystem::path>& paths);

// raise_windows_error(operation), its hint lines, then the holder line of
// `path` when the thread's last error is one that a holder causes.
[[noreturn]] void raise_windows_error_naming_holders(const std::string& operation, const std::filesystem::path& path);

}  // namespace native_update
