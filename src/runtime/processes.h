// Other processes: finding running instances of the managed application,
// asking them to close, and starting a program without waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace native_update {

// True when gui.exe, Corvellium.exe, CorvelliumCli.exe or
// CorvelliumCliCore.exe (any letter case) runs from an image whose full path
// starts with `directory` made absolute plus a separator, compared ordinally
// ignoring case. Processes that cannot be opened or queried are skipped.
// Raises "Inspect running applications: Windows error N" when the process
// list cannot be taken.
bool application_running(const std::filesystem::path& directory);

// Posts a close request to the process (see platform::request_close) and
// returns at once; never terminates it.
void ask_to_close(std::uint32_t process_id);

// Starts `program` with this process's environment and no inherited handle,
// and returns without waiting. Raises "Clear inherited DLL search directory:
// Windows error N" or "Start helper: Windows error N" (with the loader
// explanation where the number has one).
void start_detached(const std::filesystem::path& program, const std::vector<std::u16string>& arguments,
                    const std::filesystem::path& working_directory);

// Clears the DLL search directory before a child is started; raises "Clear
// inherited DLL search directory: Windows error N".
void clear_inherited_dll_directory();

}  // namespace native_update
