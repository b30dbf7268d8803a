// What the fuzz targets share: the input as text, the property check that
// turns a broken promise into a crash libFuzzer reports, and the fixtures
// built from the test keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace native_update::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run with `what` on standard error when `holds` is false: a
// property the code promises was broken.
void require(bool holds, const char* what);

// Runs `check`, letting through only the failures the code documents: its
// own Error and the document model's errors (a member missing or of the wrong
// kind), and file-system errors where `files` says the check reads files.
// Anything else reaches libFuzzer as a finding.
template <typename Check>
void documented_failures_only(Check check, bool files = false) {
  try {
    check();
  } catch (const Error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const std::filesystem::filesystem_error&) {
    if (!files) throw;
  }
}

// The input parsed by the strict reader, or null when it is no JSON document
// (the strict reader's own target looks at those).
nlohmann::json parse_or_null(std::string_view text);

// The test publisher's root (test keys, version 1, one key per role).
const nlohmann::json& test_root();

// The files of a component or release directory in the fixtures: the probe
// entry points, the four launchers and a data file, each holding
// "<id> <name>" (the test support's application files, so seeds made from
// its fixtures match).
std::vector<std::pair<std::string, std::string>> fixture_files(const std::string& id);

// A fresh directory below the system's temporary directory, for the fixtures
// of one fuzzing process.
std::filesystem::path fresh_directory(const std::string& name);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace native_update::fuzzing
