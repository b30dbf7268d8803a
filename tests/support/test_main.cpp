// The main of every test executable. Started again with a helper argument, the
// executable plays a child process for tests that need one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/lease.h"
#include "platform/process.h"
#include "support/child_actions.h"
#include "support/temporary_directory.h"
#include "transport/endpoint.h"

namespace {
namespace fs = std::filesystem;

// --hold-lease FILE: locks FILE's lease byte, writes FILE.held, and keeps the
// lease until FILE.release appears (at most a minute).
int hold_lease(const fs::path& file) {
  native_update::platform::File lease;
  if (!native_update::platform::open_lease_file(file, &lease) || !native_update::platform::lock_first_byte(lease)) {
    return 3;
  }
  native_update::testing::write_file(fs::path(file) += ".held", "");
  for (int i = 0; i < 3000 && !fs::exists(fs::path(file) += ".release"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// --bridge-test-stop STAGE REQUESTED TEST_LOCAL BASE_URL: sets
// CORVELLIUM_BRIDGE_TEST_STOP to REQUESTED (unless it is "-"), then runs the
// stop hook for STAGE on {test_local, base_url}; exits 0 when it returns.
int bridge_test_stop(const char* stage, const char* requested, const char* test_local, const char* base_url) {
  if (std::strcmp(requested, "-") != 0) {
    native_update::platform::set_environment_variable(u"CORVELLIUM_BRIDGE_TEST_STOP",
                                                      native_update::to_utf16(requested));
  }
  native_update::bridge_test_stop({{"test_local", std::strcmp(test_local, "true") == 0}, {"base_url", base_url}}, stage);
  return 0;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The child-process helpers of the runtime tests; see tests/runtime/.
int child_helper(const std::string& mode, int argc, char** argv) {
  namespace platform = native_update::platform;
  if (mode == "--echo-arguments") {
    // Split by the platform's own rules, so quoting is checked by the receiver.
    nlohmann::json echoed = nlohmann::json::array();
    const auto arguments = platform::command_line_arguments();
    for (std::size_t i = 1; i < arguments.size(); ++i) echoed.push_back(native_update::to_utf8(arguments[i]));
    print(echoed.dump());
    return 0;
  }
  if (mode == "--echo-environment") {
    nlohmann::json echoed = nlohmann::json::object();
    for (int i = 2; i < argc; ++i) {
      const auto value = platform::environment_variable(native_update::to_utf16(argv[i]));
      echoed[argv[i]] = value ? nlohmann::json(native_update::to_utf8(*value)) : nlohmann::json(nullptr);
    }
    print(echoed.dump());
    return 0;
  }
  if (mode == "--list-handles") {
    for (const std::u16string& line : platform::open_handle_descriptions()) print(native_update::to_utf8(line) + "\n");
    return 0;
  }
  if (mode == "--print-bytes" && argc == 3) {
    print(std::string(std::strtoull(argv[2], nullptr, 10), 'x'));
    return 0;
  }
  if (mode == "--sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == "--start-grandchild" && argc >= 3) {
    // The shell hands this process's standard output on to the grandchild.
    fs::path self;
    platform::own_executable_path(&self);
    const std::string command = fs::path("C:/").has_root_name()
                                    ? "start \"\" /b \"" + self.string() + "\" --sleep " + argv[2]
                                    : "'" + self.string() + "' --sleep " + argv[2] + " &";
    if (std::system(command.c_str()) != 0) return 4;
    print("started");
    // Then whatever mode follows.
    return argc > 3 ? child_helper(argv[3], argc - 2, argv + 2) : 0;
  }
  if (mode == "--leave-group" && argc >= 4) {
    // POSIX: where a signal to the probe's group misses it. The marker tells
    // the test that this process outlived whatever mode follows.
    if (!platform::leave_process_group() && !fs::path("C:/").has_root_name()) return 5;
    const int code = child_helper(argv[3], argc - 2, argv + 2);
    native_update::testing::write_file(argv[2], "outlived");
    return code;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    if (const int code = child_helper(argv[1], argc, argv); code >= 0) return code;
  }
  if (argc == 3 && std::strcmp(argv[1], "--hold-lease") == 0) return hold_lease(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "--bridge-test-stop") == 0) {
    return bridge_test_stop(argv[2], argv[3], argv[4], argv[5]);
  }
  if (int exit_code = 0; native_update::testing::run_child_action_from_arguments(argc, argv, &exit_code)) {
    return exit_code;
  }
  // No fake application a test starts outlives the run, even when the test
  // fails before closing it.
  native_update::platform::set_environment_variable(u"CORVELLIUM_FAKE_APP_LIFETIME_MS", u"120000");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
