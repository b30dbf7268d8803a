#include "platform/fault_injection.h"

#include <atomic>

#include "platform/errors.h"

namespace native_update::platform {
namespace {

std::atomic<std::uint64_t> g_count{0};
// Operation numbers (as counted by g_count) that fail; empty when first > last.
std::atomic<std::uint64_t> g_first{1};
std::atomic<std::uint64_t> g_last{0};
std::atomic<std::uint32_t> g_error{0};

}  // namespace

void inject_fault(std::uint64_t first, std::uint32_t error, std::uint64_t count) {
  const std::uint64_t start = g_count.load() + first;
  g_error = error;
  g_last = start + count - 1;
  g_first = start;
}

void clear_fault() {
  g_first = 1;
  g_last = 0;
}

std::uint64_t durable_operation_count() { return g_count.load(); }

bool fail_durable_operation() {
  const std::uint64_t number = ++g_count;
  if (number < g_first.load() || number > g_last.load()) return false;
  set_last_error(g_error.load());
  return true;
}

}  // namespace native_update::platform
