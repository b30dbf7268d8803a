// The repair tool's command line: "--root DIR" and "--allow-local-http", and
// the requests for the usage and the version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace native_update {

enum class RepairRequest { repair, usage, version };

struct RepairOptions {
  RepairRequest request = RepairRequest::repair;
  std::optional<std::filesystem::path> root;  // absent when none (or an empty one) was given
  bool allow_local_http = false;
};

// Options match exactly, case-sensitively, as whole arguments; a later --root
// wins; "--help" or "/?" asks for the usage and "--version" for the version,
// whatever follows them. Anything else, and --root as the last argument,
// raises "Unknown repair option" followed by a line naming the argument and
// then the usage of `program` (the tool's file name).
RepairOptions parse_repair_options(const std::vector<std::u16string>& arguments, const std::string& program);

// The options, one a line, after a line showing how `program` is called.
std::string repair_usage(const std::string& program);

// The tool's version and the digest of the publisher root it trusts.
std::string repair_version_text();

}  // namespace native_update
