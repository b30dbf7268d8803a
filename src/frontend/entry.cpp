#include <exception>

#include "foundation/text.h"
#include "frontend/hand_over.h"
#include "frontend/installation_check.h"
#include "frontend/options.h"
#include "frontend/repair_context.h"
#include "platform/dialogs.h"
#include "platform/entry.h"
#include "platform/process.h"

int corvellium_main() {
  using namespace native_update;
  platform::suppress_critical_error_boxes();
  RepairContext context;
  try {
    const RepairOptions options = parse_repair_options(platform::command_line_arguments());
    const std::optional<std::filesystem::path> chosen = options.root ? options.root : discover_root();
    if (!chosen) return 0;
    context.root = check_installation(*chosen);
    context.allow_local_http = options.allow_local_http;
    return confirm_and_run(context);
  } catch (const std::exception& error) {
    platform::show_error_box(u"Corvellium 升级修复错误", to_utf16_lossy(error.what()));
    return 1;
  }
}
