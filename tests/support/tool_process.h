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

// Runs the repair tool as a user who answers Yes to its confirmation and
// presses OK once its dialog has finished. The terminal front end reads the
// answer on standard input; on Windows the buttons of the message box and the
// task dialog are pressed, so under Wine the tool needs a display.
ProcessResult run_tool_answering_yes(const std::vector<std::string>& arguments);

}  // namespace native_update::testing
