// The publisher's commands run inside a child of the test executable, where
// the fault hook reaches their durable operations (Linux only, as the
// publisher is).
#include <cstdlib>
#include <iostream>
#include <map>

#include "commands.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"

namespace native_update::testing {
namespace {

// publisher FAULT_AT ERROR COUNT COMMAND ARGUMENTS...: runs COMMAND with
// durable operations FAULT_AT to FAULT_AT + COUNT - 1 failing with ERROR
// (none when FAULT_AT is 0), then prints "durable operations: N", the number
// it performed. Its exit code is the command's: 1 for a failure.
const ChildActionRegistration kPublisher("publisher", [](const std::vector<std::string>& arguments) {
  using namespace corvellium_publish;
  static const std::map<std::string, int (*)(const Arguments&)> kCommands = {
      {"release", release_command}, {"rotate-root", rotate_root_command}, {"refresh", refresh_command}};
  const std::uint64_t fault_at = std::stoull(arguments.at(0));
  if (fault_at > 0) {
    platform::inject_fault(fault_at, static_cast<std::uint32_t>(std::stoul(arguments.at(1))),
                           std::stoull(arguments.at(2)));
  }
  const std::uint64_t start = platform::durable_operation_count();
  int code = 1;
  try {
    code = kCommands.at(arguments.at(3))(Arguments(arguments.begin() + 4, arguments.end()));
  } catch (const std::exception& failure) {
    std::cout << "failed: " << failure.what() << "\n";
  }
  std::cout << "durable operations: " << platform::durable_operation_count() - start << "\n";
  return code;
});

}  // namespace
}  // namespace native_update::testing
