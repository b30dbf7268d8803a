// The repair tool's command line: "--root DIR" and "--allow-local-http".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace native_update {

struct RepairOptions {
  std::optional<std::filesystem::path> root;  // absent when none (or an empty one) was given
  bool allow_local_http = false;
};

// Options match exactly, case-sensitively, as whole arguments; a later --root
// wins. Anything else, and --root as the last argument, raises "Unknown repair
// option".
RepairOptions parse_repair_options(const std::vector<std::u16string>& arguments);

}  // namespace native_update
