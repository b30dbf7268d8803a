#include "platform/progress_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "support/platform_forms.h"

namespace native_update {
namespace {

// The window's thread waits for a worker that is in a setter, as when the
// dialog closes while the worker sets its last texts and the closing thread
// joins it: the setter gives up instead of waiting for a thread that handles
// no message, so neither waits for ever.
TEST(ProgressWindow, ASetterDoesNotWaitForAWindowThreadThatWaitsForIt) {
  if (!testing::windows_paths()) {
    GTEST_SKIP() << "Windows only: there a setter is a message that the window's thread must answer; the "
                    "terminal window's setters only take a lock";
  }
  bool created = false;
  platform::ProgressWindowSetup setup;
  setup.title = u"Corvellium";
  setup.main_instruction = u"instruction";
  setup.content = u"content";
  setup.created = [&created](platform::ProgressWindow& window) {
    created = true;
    std::thread worker([&window] { window.set_content(u"from the worker"); });
    worker.join();  // this thread handles no message meanwhile
    platform::request_close(platform::current_process_id());
  };
  setup.button_pressed = [](platform::ProgressButton) { return true; };
  EXPECT_TRUE(platform::run_progress_window(setup));
  EXPECT_TRUE(created) << "the window needs a display (under Wine: scripts/wine-run --display)";
}

}  // namespace
}  // namespace native_update
