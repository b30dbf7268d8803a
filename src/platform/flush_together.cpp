// The flush of many files, alike on every backend.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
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

// Threads that help flush, kept for the process's life: a download flushes
// its objects in many small groups, and a thread started for each group
// costs more than its flushes. Never destroyed, as its threads wait on it
// while the process ends.
class FlushHelpers {
 public:
  // One batch's work, run by its caller and by up to `seats` helpers; it
  // returns once nothing is left to take.
  struct Job {
    std::function<void()> work;
    std::size_t seats = 0;    // helpers still welcome
    std::size_t running = 0;  // helpers at work on it
  };

  static FlushHelpers& instance() {
    static auto* const helpers = new FlushHelpers();  // NOLINT(cppcoreguidelines-owning-memory)
    return *helpers;
  }

  // Runs job.work on this thread and on up to job.seats helpers; returns
  // once every helper has left it.
  void run(Job& job) {
    {
      std::unique_lock lock(mutex_);
      try {
        while (threads_ < std::min(job.seats, kFlushThreads - 1)) {
          std::thread([this] { help(); }).detach();
          ++threads_;
        }
      } catch (const std::system_error&) {
        // Fewer helpers: the same flushes, on fewer threads.
      }
      if (job.seats > 0) jobs_.push_back(&job);
    }
    work_arrived_.notify_all();
    job.work();
    std::unique_lock lock(mutex_);
    std::erase(jobs_, &job);
    job_left_.wait(lock, [&] { return job.running == 0; });
  }

 private:
  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_arrived_.wait(lock, [&] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      if (--job.seats == 0) jobs_.pop_front();
      ++job.running;
      lock.unlock();
      job.work();
      lock.lock();
      if (--job.running == 0) job_left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::condition_variable job_left_;
  std::deque<Job*> jobs_;   // guarded by mutex_
  std::size_t threads_ = 0;  // guarded by mutex_
};

// Runs `flush(index)` for every index below `count`, several at a time; false,
// with the error of one failure, when any failed.
template <typename Flush>
bool flush_together(std::size_t count, const Flush& flush) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex first_failure;
  std::uint32_t error = 0;
  FlushHelpers::Job job;
  job.work = [&] {
    for (std::size_t index = next++; index < count && !failed.load(); index = next++) {
      if (flush(index)) continue;
      const std::lock_guard lock(first_failure);
      if (!failed.exchange(true)) error = last_error();
    }
  };
  job.seats = std::min(kFlushThreads, count) - (count > 0 ? 1 : 0);
  FlushHelpers::instance().run(job);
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
