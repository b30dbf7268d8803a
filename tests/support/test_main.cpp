// The main of every test executable. Started again with a helper argument, the
// executable plays a child process for tests that need one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/lease.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold-lease") == 0) return hold_lease(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "--bridge-test-stop") == 0) {
    return bridge_test_stop(argv[2], argv[3], argv[4], argv[5]);
  }
  if (int exit_code = 0; native_update::testing::run_child_action_from_arguments(argc, argv, &exit_code)) {
    return exit_code;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
