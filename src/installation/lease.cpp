/*
 * Turns a lease file below the root into a held lock: the file is opened, its first byte is
 * locked, and the File moves into the object whose destructor unlocks it.
 */
#include "installation/lease.h"

#include "foundation/errors.h"
#include "foundation/file_holders.h"
#include "foundation/paths.h"
#include "platform/lease.h"

namespace native_update {

InstallationLease::~InstallationLease() {
  if (file_.is_open()) platform::unlock_first_byte(file_);
}

InstallationLease acquire_lease(const InstallationContext& context, std::string_view relative_path) {
  const std::filesystem::path path = join_relative(context.root, relative_path);
  ensure_parent_directories(path);
  platform::File file;
  if (!platform::open_lease_file(path, &file)) raise_windows_error("Open installation lease");
  if (!platform::lock_first_byte(file)) {
    // Closed first, so that this attempt's own handle is not among those holder_line finds.
    file.close();
    std::string message = "Installation is busy; close the application normally and retry";
    if (const auto holders = holder_line({path})) message += "\n" + *holders;
    throw Error(message);
  }
  return InstallationLease(std::move(file));
}

}  // namespace native_update
