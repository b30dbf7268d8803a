#include "platform/progress_window.h"

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/win32/wide.h"

namespace native_update::platform {
using win32::wide;

namespace {

using InitControls = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
using ShowTaskDialog = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog exists only in version 6 of the common controls, which the
// tool's manifest selects; looked up at run time so that a program without
// that manifest still loads and merely cannot show the window.
struct CommonControls {
  InitControls init = nullptr;
  ShowTaskDialog show = nullptr;
};

CommonControls load_common_controls() {
  const HMODULE module = LoadLibraryW(L"comctl32.dll");
  if (module == nullptr) return {};
  return {reinterpret_cast<InitControls>(reinterpret_cast<void*>(GetProcAddress(module, "InitCommonControlsEx"))),
          reinterpret_cast<ShowTaskDialog>(reinterpret_cast<void*>(GetProcAddress(module, "TaskDialogIndirect")))};
}

// A window thread in its message loop answers at once; one that has left it,
// or waits for the sender (a join), never does.
constexpr UINT kSendTimeoutMs = 2000;

// Every setter is a synchronous message, so a worker thread returns once the
// window's thread has applied the change, or after kSendTimeoutMs when that
// thread no longer handles messages: a plain SendMessageW would then wait
// for ever, and the thread that waits for the worker with it. Once the
// window has closed, nothing is sent at all.
class TaskDialogWindow final : public ProgressWindow {
 public:
  explicit TaskDialogWindow(HWND window) : window_(window) {}

  void set_content(const std::u16string& text) override { set_text(TDE_CONTENT, text); }
  void set_main_instruction(const std::u16string& text) override { set_text(TDE_MAIN_INSTRUCTION, text); }
  void set_progress(int position) override { send(TDM_SET_PROGRESS_BAR_POS, position, 0); }
  void enable_ok(bool enabled) override { send(TDM_ENABLE_BUTTON, IDOK, enabled ? 1 : 0); }
  void enable_cancel(bool enabled) override { send(TDM_ENABLE_BUTTON, IDCANCEL, enabled ? 1 : 0); }

  void mark_closed() { closed_.store(true); }

 private:
  void set_text(TASKDIALOG_ELEMENTS element, const std::u16string& text) {
    send(TDM_SET_ELEMENT_TEXT, element, reinterpret_cast<LPARAM>(wide(text)));
  }
  void send(UINT message, WPARAM wparam, LPARAM lparam) {
    if (closed_.load()) return;
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window_, message, wparam, lparam, SMTO_NORMAL, kSendTimeoutMs, &result);
  }

  HWND window_;
  std::atomic<bool> closed_{false};
};

struct DialogState {
  const ProgressWindowSetup* setup;
  TaskDialogWindow* window = nullptr;
};

// A worker may still be in its last setter when the user closes the window;
// the object outlives the window (a message to a destroyed window does
// nothing), so that call stays harmless.
TaskDialogWindow* keep_window(HWND window) {
  static std::vector<std::unique_ptr<TaskDialogWindow>> windows;
  windows.push_back(std::make_unique<TaskDialogWindow>(window));
  return windows.back().get();
}

HRESULT CALLBACK dialog_callback(HWND window, UINT notification, WPARAM wparam, LPARAM, LONG_PTR data) {
  DialogState& state = *reinterpret_cast<DialogState*>(data);
  switch (notification) {
    case TDN_CREATED:
      state.window = keep_window(window);
      if (state.setup->created) state.setup->created(*state.window);
      return S_OK;
    case TDN_BUTTON_CLICKED: {
      const ProgressButton button = wparam == IDOK ? ProgressButton::ok : ProgressButton::cancel;
      return state.setup->button_pressed(button) ? S_OK : S_FALSE;
    }
    default:
      return S_OK;
  }
}

}  // namespace

bool run_progress_window(const ProgressWindowSetup& setup) {
  const CommonControls controls = load_common_controls();
  if (controls.init == nullptr || controls.show == nullptr) return false;
  INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS};
  controls.init(&classes);

  DialogState state{&setup};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = nullptr;
  config.dwFlags = TDF_SHOW_PROGRESS_BAR | TDF_SIZE_TO_CONTENT;
  config.dwCommonButtons = TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON;
  config.pszWindowTitle = wide(setup.title);
  config.pszMainInstruction = wide(setup.main_instruction);
  config.pszContent = wide(setup.content);
  config.pfCallback = dialog_callback;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&state);
  const HRESULT shown = controls.show(&config, nullptr, nullptr, nullptr);
  if (state.window != nullptr) state.window->mark_closed();
  // Once the window existed the caller's worker runs: that counts as shown.
  return SUCCEEDED(shown) || state.window != nullptr;
}

}  // namespace native_update::platform
