/*
 * Drives the repair dialog's logic against a ScriptedWindow, so no display is needed. Status
 * records go in through show_status and are judged by the text and bar position they leave; button
 * presses go through on_dialog_button and are judged by its result. The last test lets
 * on_dialog_created start a real worker thread and joins it before reading the outcome.
 * RepairContext carries the state that these calls share.
 */
#include "frontend/progress_dialog.h"

#include <gtest/gtest.h>

#include "frontend/scripted_window.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
using nlohmann::json;
using platform::ProgressButton;

// Placed in the window before each record, so a row that expects it shows that the record left the
// text alone.
constexpr const char* kUnchanged = "(unchanged)";
// Differs from the 0 that a new ScriptedWindow holds and from the computed 34 and 100, so a reset
// bar is told apart from an untouched one.
constexpr int kStartPosition = 7;

// Both figures round down: 3500 of 10240 bytes is 3.4 KB, shown as 3, and 34.2 percent, shown as
// 34. With a total of zero or none there is no percentage, so the bar stays at 7. The "ready" row
// has byte counts too, yet moves nothing.
TEST(ShowStatus, TurnsStatusRecordsIntoContentLinesAndTheBar) {
  const struct {
    json record;
    const char* content;
    int position;
  } cases[] = {
      {{{"state", "downloading"}, {"done_bytes", 3500}, {"total_bytes", 10240}}, "正在下载并验证升级文件：3 / 10 KB", 34},
      {{{"state", "downloading"}, {"done_bytes", 10240}, {"total_bytes", 10240}}, "正在下载并验证升级文件：10 / 10 KB", 100},
      {{{"state", "downloading"}, {"total_bytes", 0}}, "正在下载并验证升级文件：0 / 0 KB", kStartPosition},
      {{{"state", "downloading"}}, "正在下载并验证升级文件：0 / 0 KB", kStartPosition},
      {{{"state", "checking"}}, "正在验证发布签名并识别对应维护线。", kStartPosition},
      {{{"state", "backing_up_database"}}, "正在保存升级前的数据库一致性备份。", kStartPosition},
      {{{"state", "verifying"}}, "正在验证新主程序；验证失败会恢复旧版本和数据库。", kStartPosition},
      {{{"state", "completed"}}, "文件安装完成，正在等待新版主程序启动确认。", kStartPosition},
      {{{"state", "rolled_back"}}, "新版验证失败，正在恢复升级前状态。", kStartPosition},
      {{{"state", "current"}}, kUnchanged, kStartPosition},
      {{{"state", "ready"}, {"done_bytes", 1}, {"total_bytes", 2}}, kUnchanged, kStartPosition},
      {{{"state", "updating_launchers"}}, kUnchanged, kStartPosition},
      {{{"state", "paused"}}, kUnchanged, kStartPosition},
      {{{"state", "cancelled"}}, kUnchanged, kStartPosition},
      {json::object(), kUnchanged, kStartPosition},
  };
  for (const auto& c : cases) {
    testing::ScriptedWindow window;
    window.set_content(u"(unchanged)");
    window.set_progress(kStartPosition);
    RepairContext context;
    context.dialog = &window;
    show_status(context, c.record);
    EXPECT_EQ(window.content(), c.content) << c.record;
    EXPECT_EQ(window.progress(), c.position) << c.record;
  }
}

// The handler returns false while the worker is unfinished, and a second press repeats the first
// one's effect. Once finished is set, either button gets true.
TEST(ProgressDialog, CancelAsksForASafeStopUntilTheWorkerHasFinished) {
  testing::ScriptedWindow window;
  RepairContext context;
  context.dialog = &window;
  for (int press = 0; press < 2; ++press) {
    EXPECT_FALSE(on_dialog_button(context, ProgressButton::cancel)) << press;
    EXPECT_TRUE(context.cancel_requested);
    EXPECT_EQ(window.content(), "正在安全停止；安装验证过程中请等待，不会强制终止主程序。");
  }
  context.finished = true;
  EXPECT_TRUE(on_dialog_button(context, ProgressButton::cancel));
  EXPECT_TRUE(on_dialog_button(context, ProgressButton::ok));
}

// The worker started with the window ends with its own failure outcome here
// (the directory is no installation) and leaves the window ready to close.
TEST(ProgressDialog, CreatedWindowStartsTheWorkerWhichEnablesOnlyOkAtTheEnd) {
  testing::TemporaryDirectory directory;
  testing::ScriptedWindow window;
  RepairContext context;
  context.root = directory.path();
  on_dialog_created(context, window);
  // Fatal on purpose, because joining a thread that is not joinable throws.
  ASSERT_TRUE(context.worker.joinable());
  // After the join the worker no longer touches the context or the window, so the plain reads
  // below cannot race with it.
  context.worker.join();
  EXPECT_TRUE(context.finished);
  EXPECT_FALSE(context.succeeded);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(window.content().rfind("升级未完成：", 0), 0u) << window.content();
  EXPECT_EQ(window.instruction(), "升级未完成");
  EXPECT_TRUE(window.ok_enabled());
  EXPECT_FALSE(window.cancel_enabled());
  EXPECT_TRUE(on_dialog_button(context, ProgressButton::cancel));
}

}  // namespace
}  // namespace native_update
