// Other processes: finding running instances of the managed application,
// asking them to close, and starting a program without waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace native_update {

// True when gui.exe, Corvellium.exe, CorvelliumCli.exe or
// CorvelliumCliCore.exe (any letter case) runs from an image below
// `directory`: its full path starts with `directory` made absolute plus a
// separator, compared ordinally ignoring case, or one of the directories above
// the image is `directory` spelled otherwise (see same_directory). Processes
// that cannot be opened or queried are skipped. Raises "Inspect running
// applications: Windows error N" when the process list cannot be taken.
bool application_running(const std::filesystem::path& directory);

// Whether `a` and `b` name one directory: their absolute texts are equal
// ignoring case, or both exist and have one identity
// (platform::directory_identity). Windows reports a process's image on the
// drive and in the spelling it was started by, while the user may give the
// root through another: a SUBST or mapped drive, an 8.3 short name.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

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
