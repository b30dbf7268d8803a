/*
 * Takes both installation leases first and then looks for a running application, so that the
 * answer is obtained while the leases are held.
 */
#include "engine/exclusive_use.h"

#include "foundation/errors.h"
#include "foundation/paths.h"
#include "runtime/processes.h"

namespace native_update {

ExclusiveUse take_exclusive_use(const InstallationContext& context, const char* refusal) {
  // Braced initializers run left to right, which fixes the order of the leases.
  ExclusiveUse use{acquire_lease(context, "state/update.lock"), acquire_lease(context, "state/launch.lock")};
  if (application_running(join_relative(context.root, "versions"))) throw Error(refusal);
  return use;
}

}  // namespace native_update
