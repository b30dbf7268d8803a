// Short-lived probe processes that test a staged version in isolation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/environment_block.h"

namespace native_update {

inline constexpr std::size_t kProbeOutputLimit = std::size_t{2} * 1024 * 1024;

struct ProbeRequest {
  std::filesystem::path program;
  std::vector<std::u16string> arguments;
  std::filesystem::path working_directory;
  std::vector<EnvironmentChange> environment;
  std::uint32_t time_limit_ms = 0;
};

struct ProbeResult {
  std::uint32_t exit_code = 0;
  std::uint32_t process_id = 0;
  std::string output;  // standard output and error, in arrival order
};

// Runs the probe with a null standard input, one pipe for its output and
// errors and no other inherited handle, the environment built from the
// request's changes, polling the pipe so that a silent probe still meets its
// deadline. A probe that exits is a result whatever its code; one that
// writes more than kProbeOutputLimit bytes ("Probe output exceeds limit") or
// outlives its time limit ("Isolated health probe timed out") is terminated
// first, with what it started. Setup failures raise the failed step's text
// with ": Windows error N" ("Create probe job" when Windows cannot make the
// job that holds it). Once the probe was started, no path out of this
// function leaves it running, nor what it started and left behind (Windows:
// its job; POSIX: its process group, which a process it started may leave).
// After the probe exits, output still held by processes it started is not
// waited for.
ProbeResult run_probe(const ProbeRequest& request);

}  // namespace native_update
