// An environment variable set for one test and put back afterwards.
#pragma once

#include <optional>
#include <string>

#include "platform/environment.h"

namespace native_update::testing {

class ScopedVariable {
 public:
  ScopedVariable(std::u16string name, std::optional<std::u16string> value)
      : name_(std::move(name)), old_(platform::environment_variable(name_)) {
    platform::set_environment_variable(name_, value);
  }
  ~ScopedVariable() { platform::set_environment_variable(name_, old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::u16string name_;
  std::optional<std::u16string> old_;
};

}  // namespace native_update::testing
