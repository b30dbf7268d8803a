/*
 * Connects the repair worker to its progress window. The window's creation callback stores the
 * window in the shared RepairContext and only then starts the worker thread, which sends its texts
 * and status records back through the setters here. In the other direction the Cancel button only
 * raises an atomic flag, and `finished` decides whether a button may close the window. The worker
 * thread is not joined here, so the context has to outlive both the window and the thread.
 */
#include "frontend/progress_dialog.h"

#include <cstdint>

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/text.h"
#include "frontend/repair_sequence.h"

namespace native_update {
namespace {

constexpr const char16_t* kTitle = u"Corvellium 通用升级修复";
constexpr const char16_t* kInstruction = u"正在修复更新链路并升级主程序";
constexpr const char16_t* kPreparing = u"正在准备…";
constexpr const char16_t* kStopping = u"正在安全停止；安装验证过程中请等待，不会强制终止主程序。";

// An absent counter reads as 0, which for the total means "unknown" to the caller.
std::uint64_t optional_bytes(const nlohmann::json& record, const char* name) {
  return has_member(record, name) ? read_unsigned(record, name) : 0;
}

std::u16string decimal(std::uint64_t value) { return to_utf16(std::to_string(value)); }

}  // namespace

void set_dialog_content(RepairContext& context, const std::u16string& text) {
  if (context.dialog != nullptr) context.dialog->set_content(text);
}

void set_dialog_instruction(RepairContext& context, const std::u16string& text) {
  if (context.dialog != nullptr) context.dialog->set_main_instruction(text);
}

void show_status(RepairContext& context, const nlohmann::json& record) {
  const std::string state = optional_text(record, "state");
  std::u16string line;
  if (state == "checking") {
    line = u"正在验证发布签名并识别对应维护线。";
  } else if (state == "verifying_installation") {
    line = u"正在校验已安装的文件。";
  } else if (state == "downloading" || state == "repairing") {
    const std::uint64_t done = optional_bytes(record, "done_bytes");
    const std::uint64_t total = optional_bytes(record, "total_bytes");
    // A total of 0 would divide by zero, so the bar then stays where it is.
    if (total != 0 && context.dialog != nullptr) {
      // Computed in double, so a large byte count cannot overflow when multiplied by 100; the cast
      // cuts the fraction: 1 of 3 bytes gives 33.
      context.dialog->set_progress(static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
    }
    // Whole kilobytes, rounded down: 1536 of 10240 bytes shows "1 / 10 KB".
    line = (state == "downloading" ? u"正在下载并验证升级文件：" : u"正在下载并修复损坏或缺失的文件：") +
           decimal(done / 1024) + u" / " + decimal(total / 1024) + u" KB";
  } else if (state == "backing_up_database") {
    line = u"正在保存升级前的数据库一致性备份。";
  } else if (state == "verifying") {
    line = u"正在验证新主程序；验证失败会恢复旧版本和数据库。";
  } else if (state == "completed") {
    line = u"文件安装完成，正在等待新版主程序启动确认。";
  } else if (state == "rolled_back") {
    line = u"新版验证失败，正在恢复升级前状态。";
  }
  if (!line.empty()) set_dialog_content(context, line);
}

void on_dialog_created(RepairContext& context, platform::ProgressWindow& window) {
  // Both this and disabling OK must come before the thread starts: the worker reads the pointer
  // without a lock, and a quick failure could enable OK before it was disabled here.
  context.dialog = &window;
  window.enable_ok(false);
  context.worker = std::thread([&context] { run_repair(context); });
}

bool on_dialog_button(RepairContext& context, platform::ProgressButton button) {
  // After `finished` is set, Cancel closes the window like any other button.
  if (button == platform::ProgressButton::cancel && !context.finished.load()) {
    context.cancel_requested.exchange(true);
    set_dialog_content(context, kStopping);
    return false;
  }
  return true;
}

void run_progress_dialog(RepairContext& context) {
  platform::ProgressWindowSetup setup;
  setup.title = kTitle;
  setup.main_instruction = kInstruction;
  setup.content = kPreparing;
  setup.close_prompt = u"按 Enter 键退出";
  setup.created = [&context](platform::ProgressWindow& window) { on_dialog_created(context, window); };
  setup.button_pressed = [&context](platform::ProgressButton button) { return on_dialog_button(context, button); };
  const bool shown = platform::run_progress_window(setup);
  // The window is gone: nothing may reach it any more.
  if (!shown) throw Error("Cannot open repair progress window");
}

}  // namespace native_update
