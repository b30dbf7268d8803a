// Putting a prepared file in its final place.
#pragma once

#include <filesystem>

namespace native_update {

// Renames `source` to `destination` (write-through, never a copy across
// volumes). Both paths pass inspect_installation_path first. Errors 5, 32 and
// 33 are retried 500 ms apart, six attempts in all; without
// `replace_existing` an existing destination fails on the first attempt.
// Then the directories of both names are flushed; a failed flush is not
// followed by another rename. Raises "Cannot publish update files: Windows error N".
void publish_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                  bool replace_existing);

}  // namespace native_update
