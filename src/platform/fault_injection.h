// Test-only fault injection for durable file operations.
//
// Both backends count every durable file operation (create_new_file,
// open_for_writing, File::write, File::flush, move_file_write_through,
// delete_file, copy_file_no_replace) and consult this hook before touching anything. An
// armed hook makes chosen operations fail with a chosen Windows error number,
// reported exactly like a real failure, so crash and rollback tests can stop
// an operation at every step without timing. Unarmed, it only counts.
// Product code never arms it.
#pragma once

#include <cstdint>

namespace native_update::platform {

// Makes durable operations `first` to `first + count - 1` fail with `error`,
// where 1 is the next durable operation. Replaces any earlier arming.
void inject_fault(std::uint64_t first, std::uint32_t error, std::uint64_t count = 1);
void clear_fault();

// Durable operations started since the process began, failed ones included.
std::uint64_t durable_operation_count();

// For the backends: called first in each durable operation. True, with the
// injected error as the thread's last error, when this one is to fail.
bool fail_durable_operation();

}  // namespace native_update::platform
