// Space left for the database snapshot. Kept here until the platform layer
// offers the same figure for every caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace native_update {

// Bytes available to this user on the volume of `directory` (Windows:
// GetDiskFreeSpaceExW's figure for the caller; POSIX: f_bavail * f_frsize).
// A failed query raises the file-system error for the operation "space".
std::uint64_t snapshot_space_available(const std::filesystem::path& directory);

// Tests only: the figure snapshot_space_available reports instead of asking
// the volume; nullopt asks the volume again.
void override_snapshot_space_for_testing(std::optional<std::uint64_t> bytes);

}  // namespace native_update
