#include "engine/release_staging.h"

#include <set>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/following_hash.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// Staged copies held open at once for their flush: enough for storage to
// commit many together, few enough for any limit on open files.
constexpr std::size_t kCopiesHeldOpen = 256;

// Copies `file` to `staged` and checks the copy against its entry, while
// storage is still writing the copy back; the copy stays open in `copy` for
// its flush. A small copy is read back through its own handle; a large one as
// it grows, on a second thread, so that its hash costs little time of its own.
bool stage_file(const PlannedFile& file, const fs::path& staged, platform::File& copy) {
  if (read_unsigned(*file.entry, "size") < kFollowingHashFrom) {
    return platform::copy_file_started(file.source, staged, &copy) && open_file_matches(copy, *file.entry);
  }
  FollowingFileHash read_back(staged);
  const auto copied = [&](std::uint64_t bytes) { read_back.written(bytes); };
  return platform::copy_file_started(file.source, staged, &copy, copied) && file_matches(staged, *file.entry, read_back);
}

// Flushed together, so that storage commits many small files at once.
void flush_staged_files(std::vector<platform::OpenFile>& copies) {
  if (!platform::flush_open_files(copies)) throw Error("Staged file differs from signed release");
  copies.clear();
}

}  // namespace

void stage_release_files(InstallationContext& context, const FilePlan& plan, const fs::path& staging) {
  std::vector<platform::OpenFile> copies;
  std::set<fs::path::string_type> directories;
  // Each directory inspected once, once it exists, instead of along its whole
  // path per file; a file in it is then made through its handle.
  InspectedDirectories inspected;
  control_check(context);
  for (const PlannedFile& file : plan) {
    // Reading the control document for each file would cost more than the file.
    transfer_control_check(context);
    const std::string& relative = required_text(*file.entry, "path");
    bool directory_exists = false;
    fs::path staged = inspected.join(staging, relative, &directory_exists);
    if (!directory_exists) {
      ensure_parent_directories(staged);
      inspected.forget_directory_of(staged);
      staged = inspected.join(staging, relative, &directory_exists);
    }
    platform::File copy;
    if (!stage_file(file, staged, copy)) throw Error("Staged file differs from signed release");
    directories.insert(staged.parent_path().native());
    copies.push_back({staged.native(), std::move(copy)});
    if (copies.size() == kCopiesHeldOpen) flush_staged_files(copies);
  }
  flush_staged_files(copies);
  // A file's flush does not make its name durable: without these, the
  // published version directory could lack files after a power failure.
  for (const fs::path::string_type& directory : directories) {
    if (!platform::flush_directory(directory)) raise_windows_error("Flush staged directory");
  }
}

}  // namespace native_update
