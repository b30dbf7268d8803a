// The modal progress window of the repair.
//
// Common semantics: `run_progress_window` shows the window on the calling
// thread and returns when it has closed. The setters may be called from any
// thread, also after the window has closed (harmless then); each returns once
// the change is applied, and never waits without limit for a window thread
// that has stopped handling messages (one blocked in a join of the calling
// thread). A button press (Cancel includes the close box and
// Escape) asks the `button_pressed` handler, which returns whether the window
// may close.
//
// Windows: TaskDialogIndirect with a progress bar (0 to 100) and the standard
// OK and Cancel buttons, after InitCommonControlsEx for the progress class;
// the setters are synchronous task-dialog messages sent with
// SendMessageTimeoutW (2 seconds).
//
// POSIX (terminal): the title and main instruction are printed once, every
// later change of either text on its own line, the bar as a text bar on a
// terminal and as "NN%" otherwise. Ctrl-C is Cancel. Once OK is enabled a
// terminal prints the close prompt and waits for Enter (OK); a non-terminal
// closes at once.
#pragma once

#include <functional>
#include <string>

namespace native_update::platform {

class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual void set_content(const std::u16string& text) = 0;
  virtual void set_main_instruction(const std::u16string& text) = 0;
  virtual void set_progress(int position) = 0;  // 0 to 100
  virtual void enable_ok(bool enabled) = 0;
  virtual void enable_cancel(bool enabled) = 0;
};

enum class ProgressButton { ok, cancel };

struct ProgressWindowSetup {
  std::u16string title;
  std::u16string main_instruction;
  std::u16string content;
  // Shown once OK is enabled where the user closes the window by a key
  // rather than a button (a terminal).
  std::u16string close_prompt;
  // Called on the window's thread once the window exists; the window stays
  // valid until run_progress_window returns.
  std::function<void(ProgressWindow& window)> created;
  // Returns whether the window may close.
  std::function<bool(ProgressButton button)> button_pressed;
};

// False when the window cannot be created (nothing was called then).
bool run_progress_window(const ProgressWindowSetup& setup);

}  // namespace native_update::platform
