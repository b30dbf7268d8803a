#include "frontend/repair_sequence.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "bridge/bootstrap.h"
#include "bridge/bridge_rollback.h"
#include "bridge/bridge_transaction.h"
#include "engine/install.h"
#include "engine/release_check.h"
#include "engine/release_download.h"
#include "engine/release_repair.h"
#include "engine/update_policy.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "frontend/installation_check.h"
#include "frontend/progress_dialog.h"
#include "frontend/repair_log.h"
#include "installation/installation.h"
#include "installation/lease.h"
#include "runtime/processes.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr const char* kResultFile = "state/rescue-result.json";
constexpr const char* kBusy = "Installation is busy";

void sleep_ms(std::uint64_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// The lease is taken before the installation is opened, so only the root is
// known.
InstallationContext lease_context(const fs::path& root) {
  InstallationContext context;
  context.root = root;
  context.state_dir = join_relative(root, "state");
  return context;
}

void start_application(const fs::path& root) {
  start_detached(join_relative(root, "Corvellium.exe"), {}, root);
}

// Asks every gui.exe that runs directly from a version directory to close,
// once, and waits for every application process below versions/ to end.
// Returns the exit deadline.
std::uint64_t close_running_application(RepairContext& context, RepairLog& log, const fs::path& versions) {
  for (const RunningProcess& process : list_gui_processes()) {
    if (same_directory(process.image.parent_path().parent_path(), versions)) {
      log.write("asking process " + std::to_string(process.id) + " (" + path_to_utf8(process.image) + ") to close");
      ask_to_close(process.id);
    }
  }
  const std::uint64_t deadline = monotonic_milliseconds() + context.timings.exit_wait_ms;
  while (application_running(versions)) {
    if (context.cancel_requested.load()) throw Error("Upgrade cancelled; existing application and data retained");
    if (monotonic_milliseconds() > deadline) {
      throw Error("Application has not exited normally; close it and retry. No process was terminated");
    }
    sleep_ms(context.timings.poll_ms);
  }
  return deadline;
}

// The application that just exited may still hold an engine lease for a
// moment: bridge, recovery and the repair of the installed files are retried
// while the installation is busy. Returns what the repair restored.
json bridge_recover_and_repair(RepairContext& context, InstallationContext& installation, std::uint64_t deadline) {
  for (;;) {
    try {
      complete_bridge(installation);
      roll_back_unfinished_work(installation);
      log_decision(installation, "step: check the installed files");
      return repair_installed_release(installation);
    } catch (const Error& error) {
      const bool busy = std::string(error.what()).find(kBusy) != std::string::npos;
      if (!busy || context.cancel_requested.load() || monotonic_milliseconds() > deadline) throw;
      log_decision(installation, std::string("busy, retrying bridge, recovery and repair: ") + error.what());
    }
    sleep_ms(context.timings.poll_ms);
  }
}

void update(InstallationContext& installation) {
  if (!bootstrap_pending(installation)) {
    log_decision(installation, "step: update check");
    const json check = check_for_update(installation);
    if (optional_text(check, "state") != "current") {
      log_decision(installation, "step: download");
      download_release(installation);
      log_decision(installation, "step: install");
      install_release(installation);
      log_decision(installation, "step: bridge");
      complete_bridge(installation);
    }
  }
  if (bootstrap_pending(installation)) {
    log_decision(installation, "step: bootstrap");
    run_bootstrap(installation);
  }
}

// Polls the install journal until the application confirms `target` and
// runs, the journal is rolled back, or the wait is over.
void wait_for_confirmation(RepairContext& context, const std::string& target, const fs::path& versions) {
  const std::uint64_t started = monotonic_milliseconds();
  const fs::path journal_path = join_relative(context.root, "state/transaction.json");
  for (;;) {
    if (monotonic_milliseconds() - started >= context.timings.startup_wait_ms) {
      throw Error("Application startup is not confirmed; this upgrade is not marked successful");
    }
    const json journal = read_json_file(journal_path);
    const std::string phase = optional_text(journal, "phase");
    if (phase == "confirmed" && optional_text(journal, "target") == target && application_running(versions)) return;
    if (phase == "rolled_back") {
      throw Error("New application failed to start; previous application and database restored");
    }
    sleep_ms(context.timings.startup_poll_ms);
  }
}

void confirm_bootstrap_record(const fs::path& root) {
  const fs::path path = join_relative(root, "state/bootstrap.json");
  if (!fs::is_regular_file(path_status(path))) return;
  json record = read_json_file(path);
  record["phase"] = "confirmed";
  write_json_file(path, record);
}

// What the repair of the installed files did, as lines of the closing text.
std::u16string repair_summary(const json& repaired) {
  std::u16string summary;
  if (const std::size_t restored = repaired.at("restored").size(); restored > 0) {
    summary += u"\n已修复 " + to_utf16(std::to_string(restored)) + u" 个损坏或缺失的文件";
  }
  if (const std::size_t moved = repaired.at("set_aside").size(); moved > 0) {
    summary += u"\n已移走 " + to_utf16(std::to_string(moved)) + u" 个不属于该版本的文件";
  }
  return summary;
}

void attempt(RepairContext& context, RepairLog& log, const fs::path& versions, std::u16string& summary) {
  log.write("step: close the running application");
  set_dialog_content(context, u"正在请求原程序正常退出，请等待采集和后台任务安全停止。");
  const std::uint64_t deadline = close_running_application(context, log, versions);

  log.write("step: open the installation");
  InstallationContext installation = open_installation(
      context.root, context.allow_local_http,
      [&context, &log](const json& record) {
        log.status(record);
        show_status(context, record);
      },
      &context.cancel_requested);
  installation.log_sink = [&log](const std::string& line) { log.write(line); };
  log.write("step: bridge and recovery");
  summary = repair_summary(bridge_recover_and_repair(context, installation, deadline));
  update(installation);
  if (!status_snapshot(installation).value("layered", false)) {
    throw Error("No approved two-line upgrade is available; original installation retained");
  }
  const std::string target = required_text(status_snapshot(installation).at("active"), "release_id");

  log.write("step: start the application and wait for it to confirm " + target);
  set_dialog_content(context, u"正在启动新版 Corvellium，等待主程序完成初始化。");
  start_application(context.root);
  wait_for_confirmation(context, target, versions);

  confirm_bootstrap_record(context.root);
  write_json_file(join_relative(context.root, kResultFile),
                  {{"success", true}, {"release_id", target}, {"main_application_confirmed", true}});
  context.succeeded = true;
  log.write("succeeded: " + target + " confirmed");
  context.final_text = u"新版主程序已启动并确认。请在主程序的“软件更新”中查看 Beta 开关。" + summary;
}

// Puts the previous application back and starts it, unless an application
// still runs (then it is the user's to close, and nothing may be undone
// under it).
void restore_previous_application(RepairContext& context, RepairLog& log, const fs::path& versions) {
  try {
    if (application_running(versions)) {
      log.write("an application still runs: nothing is restored under it");
      return;
    }
    log.write("step: recover and restart the previous application");
    InstallationContext installation = open_installation(context.root, context.allow_local_http);
    installation.log_sink = [&log](const std::string& line) { log.write(line); };
    roll_back_unfinished_work(installation);
    if (bootstrap_pending(installation)) {
      log.write("bootstrap pending: the previous application is not started");
    } else {
      start_application(context.root);
    }
  } catch (const std::exception& error) {
    // The failure already reported is the one the user needs.
    log.write(std::string("restoring the previous application failed: ") + error.what());
  } catch (...) {
    log.write("restoring the previous application failed");
  }
}

std::u16string failure_text(const std::string& message) { return u"升级未完成：" + to_utf16_lossy(message); }

// The message is the one the result file and the dialog show; the log's
// closing line repeats it, and the dialog names the log.
void fail(RepairContext& context, RepairLog& log, const fs::path& versions, const std::string& message,
          const std::u16string& summary) {
  log.write("failed: " + message);
  log.flush();
  context.succeeded = false;
  context.final_text = failure_text(message) + summary;
  if (!log.path().empty()) context.final_text += u"\n日志：" + log.path().u16string();
  try {
    write_json_file(join_relative(context.root, kResultFile), {{"success", false}, {"message", message}});
  } catch (...) {
    // The dialog still shows the failure.
  }
  restore_previous_application(context, log, versions);
}

void finish(RepairContext& context) {
  set_dialog_content(context, context.final_text);
  context.finished.store(true);
  set_dialog_instruction(context, context.succeeded ? u"主程序升级成功" : u"升级未完成");
  if (context.dialog != nullptr) {
    context.dialog->enable_ok(true);
    context.dialog->enable_cancel(false);
  }
}

}  // namespace

void run_repair(RepairContext& context) {
  try {
    const fs::path versions = join_relative(context.root, "versions");
    // Without the rescue lease another repair owns the installation: this
    // one leaves everything, the result file included, to it.
    std::optional<InstallationLease> rescue;
    try {
      rescue.emplace(acquire_lease(lease_context(context.root), "state/rescue.lock"));
    } catch (const std::exception& error) {
      context.final_text = failure_text(error.what());
    }
    // The rescue lease is kept through the failure outcome, so no second
    // repair starts while the previous application is being restored.
    // Opened only under the lease: a repair that finds another one running
    // writes nothing.
    if (rescue) {
      RepairLog log(context.root);
      log.write("repair of " + path_to_utf8(context.root));
      std::u16string summary;  // what the repair of the installed files restored
      try {
        attempt(context, log, versions, summary);
      } catch (const std::exception& error) {
        fail(context, log, versions, error.what(), summary);
      }
      log.write("finished");
      log.flush();
    }
  } catch (const std::exception& error) {
    // Only a root that join_relative refuses gets here.
    context.final_text = failure_text(error.what());
  }
  finish(context);
}

}  // namespace native_update
