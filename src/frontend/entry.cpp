/*
 * Runs the repair tool from its arguments to its exit code. Usage and version requests end in an
 * information box; otherwise the root, given by option or discovered, must pass check_installation
 * before confirm_and_run gets the context. A standard exception on the way ends in an error box
 * and exit code 1.
 */
#include <exception>

#include "foundation/text.h"
#include "frontend/hand_over.h"
#include "frontend/installation_check.h"
#include "frontend/options.h"
#include "frontend/repair_context.h"
#include "platform/dialogs.h"
#include "platform/entry.h"
#include "platform/process.h"

namespace {

// The name the user started the tool by, for the usage.
std::string program_name() {
  std::filesystem::path own;
  // A file name that cannot be converted falls through to the fixed name.
  if (native_update::platform::own_executable_path(&own)) {
    try {
      return native_update::path_to_utf8(own.filename());
    } catch (const std::exception&) {
    }
  }
  return "CorvelliumRepair.exe";
}

}  // namespace

int corvellium_main() {
  using namespace native_update;
  platform::suppress_critical_error_boxes();
  RepairContext context;
  try {
    const std::string program = program_name();
    const RepairOptions options = parse_repair_options(platform::command_line_arguments(), program);
    if (options.request == RepairRequest::usage) {
      platform::show_information_box(u"Corvellium 升级修复", to_utf16_lossy(repair_usage(program)));
      return 0;
    }
    if (options.request == RepairRequest::version) {
      platform::show_information_box(u"Corvellium 升级修复", to_utf16_lossy(repair_version_text()));
      return 0;
    }
    const std::optional<FoundRoot> chosen = options.root ? FoundRoot{*options.root, ""} : discover_root();
    // Cancelling the file dialog is a normal exit, not a failure.
    if (!chosen) return 0;
    context.root = check_installation(chosen->root, chosen->origin);
    context.allow_local_http = options.allow_local_http;
    return confirm_and_run(context);
  } catch (const std::exception& error) {
    platform::show_error_box(u"Corvellium 升级修复错误", to_utf16_lossy(error.what()));
    return 1;
  }
}
