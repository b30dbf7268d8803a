// Bringing an installation into a consistent state before anything is
// checked or installed: an unfinished bridge is undone from its record, then
// an unfinished install.
#pragma once

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// Takes the update lease, then the launch lease, and raises "Close the
// running application normally before recovery" while an application runs
// from the installation's versions.
//
// An unfinished state/bridge-transaction.json is rolled back: the bridge's
// launcher replacement and any journaled in the install transaction are
// undone, every document the record saved is written back (or removed when
// the bridge created it), the install transaction and the record become
// "rolled_back" (the record last), and the open installation takes the
// original install document again. The component's directory and the
// launcher backups stay. Then recover_interrupted_install runs and the
// status snapshot is returned.
//
// Every write is a whole document computed from the record, so a rollback
// that fails or is cut short part-way is repeated by the next call. Nothing
// is written when state/transaction.json or a member the rollback needs is
// missing.
nlohmann::json recover_installation(InstallationContext& context);

// recover_installation without the status snapshot, which verifies the
// bridge component and the installed launchers: for a caller that repairs
// the installed files before anything relies on them, or that needs only
// the installation put back.
void roll_back_unfinished_work(InstallationContext& context);

}  // namespace native_update
