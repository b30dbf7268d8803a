// What every operation that changes the installed application holds: the
// update and launch leases, with no application running from versions/.
#pragma once

#include "installation/installation.h"
#include "installation/lease.h"

namespace native_update {

// Both leases, released (launch first) when this is destroyed.
struct ExclusiveUse {
  InstallationLease update;
  InstallationLease launch;
};

// Takes the update lease, then the launch lease ("Installation is busy; close
// the application normally and retry" when either is held), then raises
// `refusal` when an application runs from versions/, leases released.
ExclusiveUse take_exclusive_use(const InstallationContext& context, const char* refusal);

}  // namespace native_update
