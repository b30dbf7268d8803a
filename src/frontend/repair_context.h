// The one record shared by the entry, the progress dialog and the repair
// worker; it lives on the entry's stack for the whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/progress_window.h"

namespace native_update {

// The repair's waits; tests shorten them.
struct RepairTimings {
  std::uint64_t exit_wait_ms = 120'000;    // from the close requests
  std::uint64_t poll_ms = 100;             // exit wait and busy retries
  std::uint64_t startup_wait_ms = 240'000; // from the start of the new application
  std::uint64_t startup_poll_ms = 200;
};

struct RepairContext {
  std::filesystem::path root;  // absolute and lexically normal
  bool allow_local_http = false;
  // The progress window once it exists; its setters are safe from the worker.
  platform::ProgressWindow* dialog = nullptr;
  std::atomic<bool> cancel_requested{false};
  // Set by the worker as its last step; `succeeded` and `final_text` are
  // written before it and read only after it.
  std::atomic<bool> finished{false};
  bool succeeded = false;
  std::u16string final_text;
  std::thread worker;
  RepairTimings timings;
};

}  // namespace native_update
