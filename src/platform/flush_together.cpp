// The flush of many files, alike on every backend.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"

namespace native_update::platform {
namespace {

// Flushes waiting together let storage commit them at once; beyond about
// this many, more threads bring little.
constexpr std::size_t kFlushThreads = 16;

// Runs `flush(index)` for every index below `count`, several at a time; false,
// with the error of one failure, when any failed.
template <typename Flush>
bool flush_together(std::size_t count, const Flush& flush) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex first_failure;
  std::uint32_t error = 0;
  const auto flush_some = [&] {
    for (std::size_t index = next++; index < count && !failed.load(); index = next++) {
      if (flush(index)) continue;
      const std::lock_guard lock(first_failure);
      if (!failed.exchange(true)) error = last_error();
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t helper = 1; helper < std::min(kFlushThreads, count); ++helper) helpers.emplace_back(flush_some);
  } catch (const std::system_error&) {
    // Fewer helpers: the same flushes, one after another.
  }
  flush_some();
  for (std::thread& helper : helpers) helper.join();
  if (failed.load()) set_last_error(error);
  return !failed.load();
}

}  // namespace

bool flush_existing_files(const std::vector<std::filesystem::path::string_type>& paths) {
  return flush_together(paths.size(), [&](std::size_t index) { return flush_existing_file(paths[index]); });
}

bool flush_open_files(std::vector<OpenFile>& files) {
  return flush_together(files.size(), [&](std::size_t index) { return files[index].file.flush(files[index].path); });
}

}  // namespace native_update::platform
