#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/tool_process.h"

namespace native_update::testing {
namespace {

constexpr DWORD kAnswerInterval = 100;

// The confirmation, the progress dialog and an error box all carry the
// tool's title. A button is pressed as a click reports it to its dialog;
// OK only once it is enabled, which the progress dialog does at the end.
BOOL CALLBACK answer(HWND window, LPARAM) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (!IsWindowVisible(window) || std::wstring(title) != L"Corvellium 通用升级修复") return TRUE;
  for (const int id : {IDYES, IDOK}) {
    const HWND button = GetDlgItem(window, id);
    if (button == nullptr) continue;
    if (IsWindowEnabled(button)) {
      PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    }
    break;
  }
  return TRUE;
}

}  // namespace

ProcessResult run_tool_answering_yes(const std::vector<std::string>& arguments) {
  ProcessResult result;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    result = run_program(repair_tool(), arguments);
    ended = true;
  });
  while (!ended) {
    EnumWindows(answer, 0);
    Sleep(kAnswerInterval);
  }
  run.join();
  return result;
}

}  // namespace native_update::testing
