// The main of every test executable. Started again as "--child NAME CRASH_AT
// ARGS...", the executable plays a child action (support/child_actions.h)
// for a test that needs a child process; the general ones are here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/lease.h"
#include "platform/process.h"
#include "support/child_actions.h"
#include "support/temporary_directory.h"
#include "transport/endpoint.h"

namespace {
namespace fs = std::filesystem;
using native_update::testing::ChildActionRegistration;
using native_update::testing::run_child_action_here;
using Arguments = std::vector<std::string>;
namespace platform = native_update::platform;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The actions a test's child process plays (support/child_actions.h).

// Writes FILE.held holding this process's id, then waits until FILE.release
// appears (at most a minute), closes `held` and removes FILE.held.
int hold_until_released(const fs::path& file, platform::File& held) {
  const fs::path report = fs::path(file) += ".held";
  native_update::testing::write_file(report, std::to_string(platform::current_process_id()));
  for (int i = 0; i < 3000 && !fs::exists(fs::path(file) += ".release"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  held.close();
  std::error_code ignored;
  fs::remove(report, ignored);
  return 0;
}

// hold-lease FILE: locks FILE's lease byte and keeps the lease while
// hold_until_released waits.
const ChildActionRegistration kHoldLease("hold-lease", [](const Arguments& arguments) {
  const fs::path file = native_update::path_from_utf8(arguments.at(0));
  platform::File lease;
  if (!platform::open_lease_file(file, &lease) || !platform::lock_first_byte(lease)) return 3;
  return hold_until_released(file, lease);
});

// hold-open FILE: keeps the existing FILE open for reading, unlocked, while
// hold_until_released waits.
const ChildActionRegistration kHoldOpen("hold-open", [](const Arguments& arguments) {
  const fs::path file = native_update::path_from_utf8(arguments.at(0));
  platform::File opened;
  if (!platform::open_for_reading(file, &opened)) return 3;
  return hold_until_released(file, opened);
});

// bridge-test-stop STAGE REQUESTED TEST_LOCAL BASE_URL: sets
// CORVELLIUM_BRIDGE_TEST_STOP to REQUESTED (unless it is "-"), then runs the
// stop hook for STAGE on {test_local, base_url}; exits 0 when it returns.
const ChildActionRegistration kBridgeTestStop("bridge-test-stop", [](const Arguments& arguments) {
  if (arguments.at(1) != "-") {
    platform::set_environment_variable(u"CORVELLIUM_BRIDGE_TEST_STOP", native_update::to_utf16(arguments[1]));
  }
  native_update::bridge_test_stop({{"test_local", arguments.at(2) == "true"}, {"base_url", arguments.at(3)}},
                                  arguments.at(0));
  return 0;
});

// echo-arguments ...: the arguments after the action's own, split by the
// platform's own rules, so that quoting is checked by the receiver.
const ChildActionRegistration kEchoArguments("echo-arguments", [](const Arguments&) {
  nlohmann::json echoed = nlohmann::json::array();
  const auto arguments = platform::command_line_arguments();
  for (std::size_t i = 3; i < arguments.size(); ++i) echoed.push_back(native_update::to_utf8(arguments[i]));
  print(echoed.dump());
  return 0;
});

// echo-environment NAME...: each variable's value, null when unset.
const ChildActionRegistration kEchoEnvironment("echo-environment", [](const Arguments& arguments) {
  nlohmann::json echoed = nlohmann::json::object();
  for (const std::string& name : arguments) {
    const auto value = platform::environment_variable(native_update::to_utf16(name));
    echoed[name] = value ? nlohmann::json(native_update::to_utf8(*value)) : nlohmann::json(nullptr);
  }
  print(echoed.dump());
  return 0;
});

const ChildActionRegistration kListHandles("list-handles", [](const Arguments&) {
  for (const std::u16string& line : platform::open_handle_descriptions()) print(native_update::to_utf8(line) + "\n");
  return 0;
});

const ChildActionRegistration kPrintBytes("print-bytes", [](const Arguments& arguments) {
  print(std::string(std::stoull(arguments.at(0)), 'x'));
  return 0;
});

const ChildActionRegistration kSleep("sleep", [](const Arguments& arguments) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(arguments.at(0))));
  return 0;
});

// start-grandchild MS [ACTION ARGS...]: starts this executable sleeping MS
// milliseconds, which the shell hands this process's standard output, prints
// "started", then plays ACTION.
const ChildActionRegistration kStartGrandchild("start-grandchild", [](const Arguments& arguments) {
  fs::path self;
  platform::own_executable_path(&self);
  const std::string sleep = " --child sleep 0 " + arguments.at(0);
  const std::string command = fs::path("C:/").has_root_name() ? "start \"\" /b \"" + self.string() + "\"" + sleep
                                                              : "'" + self.string() + "'" + sleep + " &";
  if (std::system(command.c_str()) != 0) return 4;
  print("started");
  if (arguments.size() < 2) return 0;
  return run_child_action_here(arguments[1], Arguments(arguments.begin() + 2, arguments.end()));
});

// leave-group MARKER ACTION ARGS...: POSIX: leaves the process group, where a
// signal to the probe's group misses it, plays ACTION, then writes MARKER:
// the test sees that this process outlived the action.
const ChildActionRegistration kLeaveGroup("leave-group", [](const Arguments& arguments) {
  if (!platform::leave_process_group() && !fs::path("C:/").has_root_name()) return 5;
  const int code = run_child_action_here(arguments.at(1), Arguments(arguments.begin() + 2, arguments.end()));
  native_update::testing::write_file(native_update::path_from_utf8(arguments.at(0)), "outlived");
  return code;
});

}  // namespace

int main(int argc, char** argv) {
  if (int exit_code = 0; native_update::testing::run_child_action_from_arguments(argc, argv, &exit_code)) {
    return exit_code;
  }
  // No fake application a test starts outlives the run, even when the test
  // fails before closing it.
  native_update::platform::set_environment_variable(u"CORVELLIUM_FAKE_APP_LIFETIME_MS", u"120000");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
