// The one record shared by the entry, the progress dialog and the repair
// worker; it lives on the entry's stack for the whole run.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace native_update {

struct RepairContext {
  std::filesystem::path root;  // absolute and lexically normal
  bool allow_local_http = false;
  void* dialog = nullptr;  // the progress dialog's window, once it exists
  std::atomic<bool> cancel_requested{false};
  // Set by the worker as its last step; `succeeded` and `final_text` are
  // written before it and read only after it.
  std::atomic<bool> finished{false};
  bool succeeded = false;
  std::u16string final_text;
  std::thread worker;
};

}  // namespace native_update
