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

// When the directories are flushed after a rename.
enum class DirectoryFlush {
  now,
  // The caller flushes the directory once for a batch of renames within it
  // (flush_published_directory), before anything relies on them being
  // durable. Only for renames whose loss in a crash costs no more than doing
  // them again: the source is complete and durable until the rename.
  batched,
};

void publish_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                  bool replace_existing, DirectoryFlush flush);

// The directory flush of a batch of publish_file(..., DirectoryFlush::batched)
// calls within `directory`. Raises the same error as publish_file.
void flush_published_directory(const std::filesystem::path& directory);

}  // namespace native_update
