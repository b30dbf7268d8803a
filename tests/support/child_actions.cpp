/*
 * Keeps a table of named actions and carries them across a process boundary. The parent side packs
 * a name, a crash point and arguments into a command line; run_child_action_from_arguments unpacks
 * the same layout in the child, looks the name up and hands back the action's result as the exit
 * code. Both sides are the same executable, so an action registered in it is found by parent and
 * child alike.
 */
#include "support/child_actions.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/fault_injection.h"
#include "platform/process.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update::testing {
namespace fs = std::filesystem;
namespace {

// A function-local static is built at first use, so registrations made during static
// initialisation in other source files find the map ready whatever order they run in.
std::map<std::string, ChildAction>& actions() {
  static std::map<std::string, ChildAction> registered;
  return registered;
}

}  // namespace

ChildActionRegistration::ChildActionRegistration(const std::string& name, ChildAction action) {
  // emplace keeps the first action when a name is registered twice.
  actions().emplace(name, std::move(action));
}

int run_child_action(const std::string& name, std::uint64_t crash_at, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"--child", name, std::to_string(crash_at)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program(this_test_executable(), command).exit_code;
}

std::vector<std::string> child_action_command(const std::string& name, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"--child", name, "0"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

int run_child_action_here(const std::string& name, const std::vector<std::string>& arguments) {
  const auto action = actions().find(name);
  if (action == actions().end()) throw std::runtime_error("no child action " + name);
  return action->second(arguments);
}

std::vector<std::uint64_t> swept_points(std::uint64_t last, std::uint64_t stride) {
  std::vector<std::uint64_t> points;
  for (std::uint64_t point = 1; point <= last; point += stride) points.push_back(point);
  // Adds the end point when the stride steps over it: last 10 with stride 4 gives 1, 5, 9, 10,
  // while last 9 gives 1, 5, 9 without a repeat. The stride must be at least 1 for the loop to
  // advance.
  if (last > 0 && points.back() != last) points.push_back(last);
  return points;
}

bool run_child_action_from_arguments(int argc, char** argv, int* exit_code) {
  if (argc < 4 || std::strcmp(argv[1], "--child") != 0) return false;
  const auto action = actions().find(argv[2]);
  if (action == actions().end()) throw std::runtime_error(std::string("no child action ") + argv[2]);
  // The mark is written before the crash point is set, so it exists even for a child told to end
  // at operation 1.
  if (const auto registry = platform::environment_variable(kChildRegistryVariable); registry && !registry->empty()) {
    write_file(fs::path(*registry) / std::to_string(platform::current_process_id()), "");
  }
  const std::uint64_t crash_at = std::stoull(argv[3]);
  if (crash_at > 0) platform::inject_crash(crash_at);
  *exit_code = action->second(std::vector<std::string>(argv + 4, argv + argc));
  return true;
}

}  // namespace native_update::testing
