// The proof that a staged version can run here with this user's data, taken
// before the installation is switched to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "installation/installation.h"

namespace native_update {

inline constexpr std::uint32_t kHealthProbeTimeLimitMs = 60000;
inline constexpr std::size_t kDetectorReasonLimit = 4096;

// Runs, in order and each isolated from the running installation: a read-only
// quick_check of the application database (skipped when there is none), the
// command-line probe, whose last parseable object line must be a catalogue
// with `ok` true and only available detectors, and the graphics probe, which
// must write state/health-<token>.json carrying a fresh token, its own pid and
// `graphics_ready` true. Returns false only when the graphics probe exited
// with 0 but its proof is not valid; every other failure raises the text that
// tells the user what to look at. No probe outlives the call; the proof file
// stays. `time_limit_ms` is for tests; every caller uses the default.
bool check_candidate_health(const InstallationContext& context, const std::filesystem::path& version_dir,
                            const std::string& token, std::uint32_t time_limit_ms = kHealthProbeTimeLimitMs);

// Judges the output of the command-line probe: its last line that starts with
// "{" and parses must be a catalogue with `ok` true and a non-empty
// `detectors` array whose detectors are all available. Raises "Application
// CLI health check returned no valid detector catalog" or "Application
// detector health check failed [<type>]: <reason>"; nothing else.
void check_detector_catalogue(const std::string& output);

// `reason` cut to at most kDetectorReasonLimit bytes without splitting a
// UTF-8 character.
std::string bounded_detector_reason(std::string reason);

}  // namespace native_update
