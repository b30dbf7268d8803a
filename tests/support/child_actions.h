// Work a test hands to a child process: the test executable started again
// runs a named action, optionally ended by the fault hook at a chosen durable
// operation, so crash tests see exactly what a process killed there leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace native_update::testing {

// An action's arguments are the child's remaining command-line arguments; its
// result is the child's exit code.
using ChildAction = std::function<int(const std::vector<std::string>& arguments)>;

// Registers an action under `name`; declare one at namespace scope in the
// test file that uses it.
struct ChildActionRegistration {
  ChildActionRegistration(const std::string& name, ChildAction action);
};

// Runs the action `name` in a child process and returns its exit code. With
// `crash_at` above 0 the child ends at that durable operation
// (platform::kInjectedCrashExitCode) unless the action finishes first.
int run_child_action(const std::string& name, std::uint64_t crash_at, const std::vector<std::string>& arguments);

// The command-line arguments that make the test executable run the action
// `name` with `arguments`, for a test that starts it itself (as a probe, say).
std::vector<std::string> child_action_command(const std::string& name, const std::vector<std::string>& arguments);

// Runs the action `name` in this process: for an action that goes on to
// another once it has done its own part.
int run_child_action_here(const std::string& name, const std::vector<std::string>& arguments);

// The crash points of a sweep over `last` durable operations: 1, 1 + stride,
// ... and always `last`; none when `last` is 0.
std::vector<std::uint64_t> swept_points(std::uint64_t last, std::uint64_t stride);

// While this names a directory, every child action started leaves there an
// empty file named by its process id (inherited by what it starts), so that
// a test tells the processes it started from those that other runs of the
// same executable start meanwhile.
inline constexpr char16_t kChildRegistryVariable[] = u"CORVELLIUM_TEST_CHILD_REGISTRY";

// For the test main: runs a child action when argv asks for one
// ("--child NAME CRASH_AT ARGS..."); false when it does not.
bool run_child_action_from_arguments(int argc, char** argv, int* exit_code);

}  // namespace native_update::testing
