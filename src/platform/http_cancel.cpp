// What HttpCancel does alike on every backend; cancel() is the backend's.
#include <algorithm>

#include "platform/http.h"

namespace native_update::platform {

bool HttpCancel::enter(std::intptr_t handle) {
  const std::lock_guard lock(mutex_);
  if (cancelled_.load()) return false;
  handles_.push_back(handle);
  return true;
}

bool HttpCancel::leave(std::intptr_t handle) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find(handles_.begin(), handles_.end(), handle);
  if (found == handles_.end()) return false;
  handles_.erase(found);
  return true;
}

}  // namespace native_update::platform
