// Leases: exclusive one-byte locks on the lease files in state/, taken in the
// order rescue, bootstrap, update, launch. They never wait.
#pragma once

#include <string_view>

#include "installation/installation.h"
#include "platform/files.h"

namespace native_update {

// Held from acquire_lease until destruction, which unlocks and closes the
// file; the lease file itself is never deleted.
class InstallationLease {
 public:
  explicit InstallationLease(platform::File file) : file_(std::move(file)) {}
  InstallationLease(InstallationLease&&) = default;
  InstallationLease& operator=(InstallationLease&&) = delete;
  ~InstallationLease();

 private:
  platform::File file_;
};

// Raises "Installation is busy; close the application normally and retry" at
// once when another holder (any process, or this one through another lease)
// has the lease, followed by the line naming the other processes that hold
// it, when any is found.
InstallationLease acquire_lease(const InstallationContext& context, std::string_view relative_path);

}  // namespace native_update
