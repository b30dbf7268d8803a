// A child process (this test executable again) that holds a file, for tests
// of the message that names who keeps a file or a lease busy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace native_update::testing {

class HoldingChild {
 public:
  // Starts the child action `action` ("hold-lease" or "hold-open") on `file`
  // and waits until it holds it.
  HoldingChild(const std::string& action, const std::filesystem::path& file);
  // Lets the child go and waits until it has let go of the file.
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // The child's process id; 0 when it never took hold.
  std::uint32_t id() const { return id_; }
  // The line that names the child as a holder of a busy file.
  std::string holder_line() const;

 private:
  std::filesystem::path file_;
  std::uint32_t id_ = 0;
};

}  // namespace native_update::testing
