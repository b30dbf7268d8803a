// What one thread has finished with, kept for whichever thread asks next: so
// a transfer goes over the connection (and TLS session) that the last
// transfer on any thread left open, instead of opening one per thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace native_update::platform {

template <typename T>
class IdlePool {
 public:
  explicit IdlePool(std::size_t capacity) : capacity_(capacity) {}

  // The item given back last among those `fits` accepts, else a new T.
  template <typename Fits>
  T take(const Fits& fits) {
    const std::lock_guard lock(mutex_);
    for (auto item = idle_.rbegin(); item != idle_.rend(); ++item) {
      if (!fits(*item)) continue;
      T taken = std::move(*item);
      idle_.erase(std::next(item).base());
      return taken;
    }
    return T{};
  }

  // Keeps `item` for a later take; beyond the capacity it is dropped.
  void give(T item) {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < capacity_) idle_.push_back(std::move(item));
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<T> idle_;
};

}  // namespace native_update::platform
