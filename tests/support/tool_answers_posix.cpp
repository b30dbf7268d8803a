/*
 * Runs the repair tool with "y" waiting on its standard input.
 */
#include "support/tool_process.h"

namespace native_update::testing {

ProcessResult run_tool_answering_yes(const std::vector<std::string>& arguments) {
  return run_program(repair_tool(), arguments, "y\n");
}

}  // namespace native_update::testing
