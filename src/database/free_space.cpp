/*
 * Reports the free bytes of a directory's volume, or a figure that a test has set in their place.
 */
#include "database/free_space.h"

#include <system_error>

namespace native_update {
namespace {

std::optional<std::uint64_t>& overridden() {
  static std::optional<std::uint64_t> bytes;
  return bytes;
}

}  // namespace

std::uint64_t snapshot_space_available(const std::filesystem::path& directory) {
  // Tests for presence, not value, so an override of 0 reports a full volume.
  if (overridden()) return *overridden();
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(directory, error);
  if (error) throw std::filesystem::filesystem_error("space", directory, error);
  return space.available;
}

void override_snapshot_space_for_testing(std::optional<std::uint64_t> bytes) { overridden() = bytes; }

}  // namespace native_update
