// The message of whatever `action` raises, or "" when it succeeds.
#pragma once

#include <exception>
#include <string>

namespace native_update::testing {

template <typename Action>
std::string failure_of(Action action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace native_update::testing
