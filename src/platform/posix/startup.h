// The arguments main() received, kept for command_line_arguments().
#pragma once

#include <utility>

namespace native_update::platform::posix {

std::pair<int, char**>& startup_arguments();

}  // namespace native_update::platform::posix
