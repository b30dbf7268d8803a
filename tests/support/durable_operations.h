// Recorded durable file operations (platform/fault_injection.h) and the
// order that makes a publication survive a power failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault_injection.h"

namespace native_update::testing {

// The faults a failure sweep injects at each durable operation: one sharing
// violation (which the code retries where it retries) and a full disk from
// then on (which a recovery must meet too).
struct SweptFault {
  const char* name;
  std::uint32_t error;
  std::uint64_t count;
};
inline constexpr SweptFault kSweptFaults[] = {{"sharing violation once", 32, 1},
                                              {"disk full from then on", 112, 1'000'000}};

// The durable operations `action` performs in this process, in order.
template <typename Action>
std::vector<platform::DurableOperation> durable_operations_of(Action action) {
  platform::record_durable_operations(true);
  action();
  std::vector<platform::DurableOperation> operations = platform::recorded_durable_operations();
  platform::record_durable_operations(false);
  return operations;
}

// The faults, one line each, in `operations` performed below `root`: a rename
// that publishes a state document (a .json file below state/), a launcher or
// a version directory (directly below versions/) must come after the flush of
// every file it moves that the sequence created or wrote (for a directory:
// every such file in it, and the flush of every directory in it where the
// sequence created a name), and be followed, before the same thread's next
// rename and before the sequence ends, by that thread's flush of the
// destination's parent directory. A state document comes after the flush of
// every file the sequence wrote below state/database-backups/ and of every
// directory there where it created a name (the files a journal names for
// recovery). Files the sequence did not write were durable before it began,
// except an object's: a rename into cache/objects/ comes after a flush of
// the file within the sequence, whoever wrote it (an earlier run may have
// ended between its last write and its flush). Writes and flushes through an
// open file belong to the file the same thread last created, opened or
// copied and still holds.
std::vector<std::string> unprotected_publications(const std::vector<platform::DurableOperation>& operations,
                                                  const std::filesystem::path& root);

// The names in `operations` that a Windows file call would refuse, one line
// each: any created or renamed-to name with an element longer than 255 UTF-16
// units (the file system's own limit, which no path form lifts), and any such
// name still present afterwards that is longer than the limits join_relative
// checks (259 in all, 247 for its directory). The backend hands every path to
// its own calls in the long form, so a transient name of the tool's (a
// temporary, a partial copy) may pass 259; a name that stays is opened by
// programs that need not be long-path aware.
std::vector<std::string> names_windows_refuses(const std::vector<platform::DurableOperation>& operations);

}  // namespace native_update::testing
