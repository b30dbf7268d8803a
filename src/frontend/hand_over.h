// After the entry has accepted a root: the confirmation, the progress dialog
// with its worker, and the exit code.
#pragma once

#include "frontend/repair_context.h"

namespace native_update {

// Shows where the installation is and which version it runs and asks for
// confirmation; then runs the dialog, joins the worker and returns 0 when the
// repair succeeded, 1 otherwise; 0 without any change when the user answers
// No. Failures before the dialog (an installation that cannot be opened, a
// window that cannot be created) are raised; nothing was written then.
int confirm_and_run(RepairContext& context);

}  // namespace native_update
