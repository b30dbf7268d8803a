// The install transaction: a prepared download becomes the active version,
// journaled in state/transaction.json so that at every instant either the
// previous version or the new one is complete and recorded.
#pragma once

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// Takes the update lease, then the launch lease, rolls back an unfinished
// earlier transaction, and installs the selected release: staging, the
// version directory published by one move (or an existing one verified and
// reused), its native-release record, the database snapshot, the health check,
// the launchers, the active pointer and records, ending in "awaiting_startup".
// Returns {state: "completed", release_id, version,
// startup_confirmation_pending: true}, also published.
//
// Refusals before the journal exists change nothing. Once it exists, every
// failure runs recover_interrupted_install before it reaches the caller. Both
// leases are released on every path.
nlohmann::json install_release(InstallationContext& context);

}  // namespace native_update
