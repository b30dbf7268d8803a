// Command lines that the receiver's standard argument splitting (Windows:
// CommandLineToArgvW and the C runtime) turns back into the exact arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace native_update {

// Always quoted: backslashes are doubled only where they precede a double
// quote or the closing quote, and each double quote gets one backslash.
std::u16string quote_argument(std::u16string_view text);

// The quoted program, then a blank and the quoted form of each argument.
std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::u16string>& arguments);

}  // namespace native_update
