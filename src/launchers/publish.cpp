/*
 * Moves a finished file to its final name in two stages: the rename, repeated while the file is
 * busy, then a flush of the parent directories that makes the rename durable. With
 * DirectoryFlush::batched the second stage is left to the caller, who runs
 * flush_published_directory after the last rename of the batch.
 */
#include "launchers/publish.h"

#include <string>

#include "foundation/busy_retry.h"
#include "foundation/errors.h"
#include "foundation/file_holders.h"
#include "foundation/paths.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace native_update {
namespace {

// Six attempts have five pauses between them, so a file that stays busy delays the caller by about
// 2.5 seconds.
constexpr int kPublishAttempts = 6;
constexpr std::uint32_t kPublishPauseMs = 500;

}  // namespace

void publish_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                  bool replace_existing) {
  publish_file(source, destination, replace_existing, DirectoryFlush::now);
}

void publish_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                  bool replace_existing, DirectoryFlush flush) {
  inspect_installation_path(source);
  inspect_installation_path(destination);
  const bool moved = retry_while_busy(kPublishAttempts, kPublishPauseMs, [&] {
    return platform::move_file_write_through(source, destination, replace_existing);
  });
  // Once moved, a failed flush is reported as itself: repeating the rename
  // would only find the source gone.
  const auto flushed = [](const std::filesystem::path& file) {
    return platform::flush_directory(file.parent_path());
  };
  // Two names in one directory need one flush; a move between directories needs both, destination
  // first.
  const bool durable = moved && (flush == DirectoryFlush::batched ||
                                 (flushed(destination) &&
                                  (source.parent_path() == destination.parent_path() || flushed(source))));
  if (!durable) {
    // Read before building the message, since later calls could overwrite the last error.
    const std::uint32_t error = platform::last_error();
    std::string message = windows_error_message("Cannot publish update files", error);
    throw Error(moved ? message : naming_holders(std::move(message), error, {destination, source}));
  }
}

void flush_published_directory(const std::filesystem::path& directory) {
  if (!platform::flush_directory(directory)) {
    throw Error(windows_error_message("Cannot publish update files", platform::last_error()));
  }
}

}  // namespace native_update
