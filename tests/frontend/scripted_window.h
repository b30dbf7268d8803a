// A progress window that records what the front end does to it.
#pragma once

#include <mutex>
#include <string>

#include "foundation/text.h"
#include "platform/progress_window.h"

namespace native_update::testing {

// One mutex guards all the fields, because a repair worker may call the setters while the test's
// thread reads. Text is kept as UTF-8 so that tests can compare it with ordinary string literals.
class ScriptedWindow final : public platform::ProgressWindow {
 public:
  void set_content(const std::u16string& text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    content_ = to_utf8(text);
  }
  void set_main_instruction(const std::u16string& text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    instruction_ = to_utf8(text);
  }
  void set_progress(int position) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    progress_ = position;
  }
  void enable_ok(bool enabled) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ok_ = enabled;
  }
  void enable_cancel(bool enabled) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancel_ = enabled;
  }

  std::string content() const { return locked(content_); }
  std::string instruction() const { return locked(instruction_); }
  int progress() const { return locked(progress_); }
  bool ok_enabled() const { return locked(ok_); }
  bool cancel_enabled() const { return locked(cancel_); }

 private:
  // Copies the field while the lock is held; returning a reference would let the caller read it
  // after the lock is gone.
  template <typename T>
  T locked(const T& value) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::string content_;
  std::string instruction_;
  int progress_ = 0;
  // Both buttons start enabled, so a disabled Cancel in a test proves that the front end disabled
  // it.
  bool ok_ = true;
  bool cancel_ = true;
};

}  // namespace native_update::testing
