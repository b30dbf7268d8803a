#include "platform/entry.h"

#include "platform/posix/startup.h"

namespace native_update::platform::posix {

std::pair<int, char**>& startup_arguments() {
  static std::pair<int, char**> arguments{0, nullptr};
  return arguments;
}

}  // namespace native_update::platform::posix

int main(int argc, char** argv) {
  native_update::platform::posix::startup_arguments() = {argc, argv};
  return corvellium_main();
}
