// Runs the repair tool as a real process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace native_update::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Standard input holds `input`.
ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::string& input = "");

// Starts `program` and returns at once; its output goes nowhere.
void start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// This test executable, to be started again as a helper child.
std::filesystem::path this_test_executable();

// The tool built beside the tests.
std::filesystem::path repair_tool();

}  // namespace native_update::testing
