/*
 * Numbers durable operations with one process-wide counter and acts on those whose number was
 * armed. The inject functions for faults, crashes and actions turn a position relative to the next
 * operation into an absolute number. fail_durable_operation then tests its own number in a fixed
 * order: crash, recording and action, then fault. The action and the record share one mutex; the
 * other figures are atomics.
 */
#include "platform/fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/errors.h"

namespace native_update::platform {
namespace {

std::atomic<std::uint64_t> g_count{0};
std::atomic<std::uint64_t> g_threads{0};
// Operation numbers (as counted by g_count) that fail; empty when first > last.
std::atomic<std::uint64_t> g_first{1};
std::atomic<std::uint64_t> g_last{0};
std::atomic<std::uint32_t> g_error{0};
// 0: no crash armed.
std::atomic<std::uint64_t> g_crash_at{0};

// Every uint64 figure is a valid injection, so presence is kept apart.
std::atomic<bool> g_space_injected{false};
std::atomic<std::uint64_t> g_space{0};

std::atomic<bool> g_automatic_proxy_withheld{false};

// Guarded by g_record_mutex; 0: no action armed.
std::uint64_t g_action_at = 0;
std::function<void()> g_action;

std::mutex g_record_mutex;
bool g_recording = false;
std::vector<DurableOperation> g_recorded;

}  // namespace

void inject_fault(std::uint64_t first, std::uint32_t error, std::uint64_t count) {
  // With 7 operations counted, first 2 and count 3 arm numbers 9 to 11; a count of 0 puts the last
  // below the first, so nothing fails.
  const std::uint64_t start = g_count.load() + first;
  g_error = error;
  g_last = start + count - 1;
  g_first = start;
}

void clear_fault() {
  // The range 1 to 0 is empty, and operation numbers start at 1, so 0 matches none. The counter,
  // the recording and the space figure stay as they are.
  g_first = 1;
  g_last = 0;
  g_crash_at = 0;
  const std::lock_guard lock(g_record_mutex);
  g_action_at = 0;
  g_action = nullptr;
}

void inject_action(std::uint64_t at, std::function<void()> action) {
  const std::uint64_t number = g_count.load() + at;
  const std::lock_guard lock(g_record_mutex);
  g_action_at = number;
  g_action = std::move(action);
}

void inject_crash(std::uint64_t at) { g_crash_at = g_count.load() + at; }

std::uint64_t durable_operation_count() { return g_count.load(); }

void record_durable_operations(bool on) {
  const std::lock_guard lock(g_record_mutex);
  g_recording = on;
  if (on) g_recorded.clear();
}

std::vector<DurableOperation> recorded_durable_operations() {
  const std::lock_guard lock(g_record_mutex);
  return g_recorded;
}

bool fail_durable_operation(DurableKind kind, const std::filesystem::path& path, const std::filesystem::path& source) {
  const std::uint64_t number = ++g_count;
  if (number == g_crash_at.load()) std::_Exit(kInjectedCrashExitCode);
  std::function<void()> action;
  {
    const std::lock_guard lock(g_record_mutex);
    thread_local const std::uint64_t thread = ++g_threads;
    // Recorded before the fault test, so operations made to fail are listed too.
    if (g_recording) g_recorded.push_back({kind, path, source, thread});
    if (number == g_action_at) action = std::exchange(g_action, nullptr);
  }
  // Runs after the mutex is released: an action that performs a durable operation itself re-enters
  // this function and would otherwise deadlock.
  if (action) action();
  if (number < g_first.load() || number > g_last.load()) return false;
  set_last_error(g_error.load());
  return true;
}

void inject_available_space(std::optional<std::uint64_t> bytes) {
  // The figure is stored before the flag, so a reader that sees a first injection also finds its
  // figure.
  g_space = bytes.value_or(0);
  g_space_injected = bytes.has_value();
}

bool injected_available_space(std::uint64_t* bytes) {
  if (!g_space_injected.load()) return false;
  *bytes = g_space.load();
  return true;
}

void withhold_automatic_proxy(bool withheld) { g_automatic_proxy_withheld = withheld; }

bool automatic_proxy_withheld() { return g_automatic_proxy_withheld.load(); }

}  // namespace native_update::platform
