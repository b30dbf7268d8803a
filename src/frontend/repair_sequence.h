// The repair worker: closes the running application politely, brings the
// installation through bridge, recovery, update or bootstrap onto the layered
// line, starts the new application and waits for it to confirm its start.
// Owns state/rescue.lock and state/rescue-result.json.
#pragma once

#include "frontend/repair_context.h"

namespace native_update {

// Never raises: every failure ends in the failure outcome (result file with
// the message, the previous application restored and started again when no
// application runs). Sets `succeeded` and `final_text`, then `finished`, then
// enables OK and disables Cancel.
void run_repair(RepairContext& context);

}  // namespace native_update
