// The main of every test executable. Started again with a helper argument, the
// executable plays a child process for tests that need one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/lease.h"
#include "support/temporary_directory.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold-lease") == 0) return hold_lease(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
