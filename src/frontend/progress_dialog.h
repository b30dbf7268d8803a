// The progress window of the repair: it starts the worker once it exists,
// turns status records into Chinese content lines and refuses to close until
// the worker has finished.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "frontend/repair_context.h"

namespace native_update {

// Shows the window and returns when the user has closed it. Raises "Cannot
// open repair progress window" when it cannot be created; no worker was
// started then.
void run_progress_dialog(RepairContext& context);

// The progress receiver of the worker's installation: the content line (and
// for "downloading" the bar) for the states that have one; other states leave
// the window as it is.
void show_status(RepairContext& context, const nlohmann::json& record);

// The window's events. Created: keeps the window, disables OK and starts the
// worker. A button: returns whether the window may close; Cancel before the
// worker finished asks for a safe stop instead.
void on_dialog_created(RepairContext& context, platform::ProgressWindow& window);
bool on_dialog_button(RepairContext& context, platform::ProgressButton button);

// Setters for the worker; no-ops while there is no window.
void set_dialog_content(RepairContext& context, const std::u16string& text);
void set_dialog_instruction(RepairContext& context, const std::u16string& text);

}  // namespace native_update
