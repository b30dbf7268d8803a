#include "engine/release_staging.h"

#include <memory>
#include <set>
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

// Copies `file` to `staged` and checks the copy against its entry, while
// storage is still writing the copy back. A large copy is read back as it
// grows, on a second thread, so that its hash costs little time of its own.
bool stage_file(const PlannedFile& file, const fs::path& staged) {
  platform::File copy;
  if (read_unsigned(*file.entry, "size") < kFollowingHashFrom) {
    return platform::copy_file_started(file.source, staged, &copy) && file_matches(staged, *file.entry);
  }
  FollowingFileHash read_back(staged);
  const auto copied = [&](std::uint64_t bytes) { read_back.written(bytes); };
  return platform::copy_file_started(file.source, staged, &copy, copied) && file_matches(staged, *file.entry, read_back);
}

}  // namespace

void stage_release_files(InstallationContext& context, const FilePlan& plan, const fs::path& staging) {
  std::vector<fs::path::string_type> staged_files;
  std::set<fs::path::string_type> directories;
  // Inspected once, once it exists, instead of along its whole path per file.
  std::unique_ptr<InspectedDirectory> inspected;
  control_check(context);
  for (const PlannedFile& file : plan) {
    // Reading the control document for each file would cost more than the file.
    transfer_control_check(context);
    const fs::path staged = join_relative(staging, required_text(*file.entry, "path"));
    ensure_parent_directories(staged);
    if (!inspected) inspected = inspect_existing_directory(staging);
    if (!stage_file(file, staged)) throw Error("Staged file differs from signed release");
    staged_files.push_back(staged.native());
    directories.insert(staged.parent_path().native());
  }
  // Flushed together, so that storage commits many small files at once.
  if (!platform::flush_existing_files(staged_files)) throw Error("Staged file differs from signed release");
  // A file's flush does not make its name durable: without these, the
  // published version directory could lack files after a power failure.
  for (const fs::path::string_type& directory : directories) {
    if (!platform::flush_directory(directory)) raise_windows_error("Flush staged directory");
  }
}

}  // namespace native_update
