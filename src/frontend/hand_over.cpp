#include "frontend/hand_over.h"

#include "foundation/json_fields.h"
#include "foundation/text.h"
#include "frontend/progress_dialog.h"
#include "installation/installation.h"
#include "platform/dialogs.h"

namespace native_update {
namespace {

// Only the active pointer: the rest of the status may be half-written by a
// bridge that was cut short, which the repair itself completes. A pointer
// that cannot be read is the repair's to report, with its outcome.
std::u16string current_version(const RepairContext& context) {
  const InstallationContext installation = open_installation(context.root, context.allow_local_http);
  try {
    return to_utf16_lossy(optional_text(read_active_pointer(installation), "version"));
  } catch (const std::exception&) {
    return u"未知（state/active.json 无法读取）";
  }
}

}  // namespace

int confirm_and_run(RepairContext& context) {
  const std::u16string text =
      u"安装位置：" + context.root.u16string() + u"\n当前版本：" + current_version(context) +
      u"\n\n将正常退出原程序，自动选择对应维护线并完成升级。旧线数据库先备份，验证失败恢复。首次接入时 Beta 默认关闭。"
      u"\n\n确认开始？";
  if (!platform::ask_yes_no(u"Corvellium 通用升级修复", text)) return 0;
  run_progress_dialog(context);
  if (context.worker.joinable()) context.worker.join();
  return context.succeeded ? 0 : 1;
}

}  // namespace native_update
