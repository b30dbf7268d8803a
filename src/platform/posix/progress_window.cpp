/*
 * Runs the progress window as terminal output plus a polling loop on the calling thread. The
 * setters, which a worker may call, print lines and set the OK flag under one mutex. The loop
 * waits on that flag in slices of 50 ms, so a Ctrl-C noted by the signal handler is seen between
 * slices. A press is put to `button_pressed`, and the loop ends when that agrees, or at once when
 * OK is enabled and standard input is no terminal.
 */
#include "platform/progress_window.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace native_update::platform {
namespace {

std::string utf8(const std::u16string& text) { return std::filesystem::path(text).string(); }

volatile sig_atomic_t interrupted = 0;

// Little is allowed inside a signal handler, so it sets a flag and the loop acts on it later.
extern "C" void note_interrupt(int) { interrupted = 1; }

// Reading clears the flag, so several Ctrl-C presses between two calls count as one Cancel.
bool take_interrupt() {
  const bool was = interrupted != 0;
  interrupted = 0;
  return was;
}

// Ctrl-C becomes Cancel while the window is shown.
class InterruptAsCancel {
 public:
  InterruptAsCancel() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptAsCancel() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

class TerminalWindow final : public ProgressWindow {
 public:
  explicit TerminalWindow(bool terminal_output) : terminal_output_(terminal_output) {}

  void set_content(const std::u16string& text) override { print_line(utf8(text)); }
  void set_main_instruction(const std::u16string& text) override { print_line(utf8(text)); }
  void set_progress(int position) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    // `position_` starts at 0, so a first call with 0 prints nothing.
    if (position == position_) return;
    position_ = position;
    std::string line;
    if (terminal_output_) {
      // Twenty cells of 5% each: 47 gives 9 '#' and 11 '.'. The position must lie within 0 to 100,
      // as a negative count would become a huge size_t.
      const int filled = position / 5;
      line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
             std::string(static_cast<std::size_t>(20 - filled), '.') + "] ";
    }
    std::cout << line << position << '%' << std::endl;
  }
  void enable_ok(bool enabled) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ok_enabled_ = enabled;
    }
    // Notified after the lock is released, so the woken thread need not wait for the mutex.
    changed_.notify_all();
  }
  void enable_cancel(bool) override {}

  void print_line(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::cout << line << std::endl;
  }

  // Waits up to `timeout` for OK to be enabled; returns whether it is.
  bool wait_for_ok(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so an OK enabled earlier returns at once, and a
    // spurious wake-up goes back to waiting.
    return changed_.wait_for(lock, timeout, [this] { return ok_enabled_; });
  }

 private:
  const bool terminal_output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ok_enabled_ = false;
  int position_ = 0;
};

enum class Input { none, line, closed };

// A line (or the end) of standard input within `timeout_ms`.
Input read_line(int timeout_ms) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  // A timeout gives 0 and a signal gives -1; both count as no input, which takes the loop back to
  // its Ctrl-C check.
  if (::poll(&input, 1, timeout_ms) <= 0) return Input::none;
  std::string line;
  return std::getline(std::cin, line) ? Input::line : Input::closed;
}

}  // namespace

bool run_progress_window(const ProgressWindowSetup& setup) {
  const InterruptAsCancel interrupt_as_cancel;
  const bool terminal_input = ::isatty(STDIN_FILENO) != 0;
  // A worker may still be in its last setter when the window closes: the
  // object outlives the window, and printing after it is harmless.
  static std::vector<std::unique_ptr<TerminalWindow>> windows;
  windows.push_back(std::make_unique<TerminalWindow>(::isatty(STDOUT_FILENO) != 0));
  TerminalWindow& window = *windows.back();
  window.print_line(utf8(setup.title));
  window.print_line(utf8(setup.main_instruction));
  window.print_line(utf8(setup.content));
  if (setup.created) setup.created(window);
  bool prompted = false;
  for (;;) {
    if (take_interrupt()) {
      if (setup.button_pressed(ProgressButton::cancel)) return true;
      // The handler refused the Cancel, so the window stays open.
      continue;
    }
    if (!window.wait_for_ok(std::chrono::milliseconds(50))) continue;
    // Nobody can press Enter here, so it closes without asking `button_pressed`.
    if (!terminal_input) return true;
    if (!prompted && !setup.close_prompt.empty()) window.print_line(utf8(setup.close_prompt));
    prompted = true;
    const Input input = read_line(50);
    // End of input counts as Enter; otherwise a closed terminal input could never confirm OK.
    if (input != Input::none && setup.button_pressed(ProgressButton::ok)) return true;
  }
}

}  // namespace native_update::platform
