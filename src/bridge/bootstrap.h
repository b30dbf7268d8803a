// The bootstrap of the maintenance application: after a bridge whose signed
// policy allows it, the newest approved layered release is installed, or the
// installed application is accepted and asked to confirm its next start.
// Owns state/bootstrap.json and the lease state/bootstrap.lock.
#pragma once

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// Whether state/bootstrap.json exists with `phase` "pending" or "working".
bool bootstrap_pending(const InstallationContext& context);

// Holds state/bootstrap.lock throughout. Refuses a non-layered installation,
// a bridge policy without `bootstrap_application` and a request naming
// another bridge without writing anything; from then on the request reads
// "working", and every failure is recorded in it as "failed" with its text
// before it is passed on. Returns the release check's result when the
// installed application was accepted (startup-only journal written), or the
// install transaction's result; either way the request reads "installed".
nlohmann::json run_bootstrap(InstallationContext& context);

}  // namespace native_update
