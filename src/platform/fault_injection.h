// Test-only fault injection for durable file operations.
//
// Both backends count every durable file operation (create_new_file,
// open_for_writing, File::write, File::flush, move_file_write_through,
// delete_file, copy_file_no_replace, flush_directory) and consult this hook
// before touching anything. An armed hook makes chosen operations fail with a
// chosen Windows error number, reported exactly like a real failure, or ends
// the process at a chosen operation, so crash and rollback tests can stop an
// operation at every step without timing. It can also record the operations
// in order, so tests can check that a flush precedes the rename it protects.
// Unarmed, it only counts. Product code never arms it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace native_update::platform {

enum class DurableKind { create, open_for_writing, write, flush, rename, remove, copy, flush_directory };

struct DurableOperation {
  DurableKind kind;
  // The file or directory acted on (a rename's destination, a copy's target);
  // empty for writes and flushes through an open file, named for a flush by
  // path (flush_existing_file).
  std::filesystem::path path;
  // A rename's source; empty for every other operation.
  std::filesystem::path source;
  // The thread that performed it, numbered from 1 in the order threads first
  // performed one, so that writes through an open file can be told apart.
  std::uint64_t thread = 0;
};

// Makes durable operations `first` to `first + count - 1` fail with `error`,
// where 1 is the next durable operation. Replaces any earlier arming.
void inject_fault(std::uint64_t first, std::uint32_t error, std::uint64_t count = 1);
void clear_fault();

// The exit code of a process ended by inject_crash.
inline constexpr int kInjectedCrashExitCode = 92;

// Ends the process, before it does anything, at durable operation `at` (1 is
// the next): no unwinding, no buffers flushed, as if the power failed once the
// operations before it were on stable storage.
void inject_crash(std::uint64_t at);

// Runs `action` just before durable operation `at` (1 is the next), then lets
// that operation go on, so a test can change a file at an exact point of a
// sequence. Cleared by clear_fault.
void inject_action(std::uint64_t at, std::function<void()> action);

// Durable operations started since the process began, failed ones included.
std::uint64_t durable_operation_count();

// Starts recording durable operations afresh (`on`), or stops.
void record_durable_operations(bool on);
std::vector<DurableOperation> recorded_durable_operations();

// For the backends: called first in each durable operation. True, with the
// injected error as the thread's last error, when this one is to fail.
bool fail_durable_operation(DurableKind kind, const std::filesystem::path& path = {},
                            const std::filesystem::path& source = {});

// Makes available_space (platform/files.h) report `bytes` for every volume
// instead of asking the system, or ask the system again (nullopt), so tests
// can place the free-space figure on an exact boundary.
void inject_available_space(std::optional<std::uint64_t> bytes);

// For the backends: true, with the figure in `*bytes`, while one is injected.
bool injected_available_space(std::uint64_t* bytes);

// Makes the Windows exchange open its sessions as a system without the
// automatic proxy (before Windows 8.1) does, reading the user's Internet
// settings itself, so that path is tested where the system has both.
// Connections already open keep their proxy. No effect on POSIX.
void withhold_automatic_proxy(bool withheld);

// For the Windows backend: whether withhold_automatic_proxy is in effect.
bool automatic_proxy_withheld();

}  // namespace native_update::platform
