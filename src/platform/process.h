// The program's own process and the table of running processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace native_update::platform {

// The program's arguments without the program name, split by the platform's
// standard rules. Windows: GetCommandLineW + CommandLineToArgvW. POSIX: argv.
std::vector<std::u16string> command_line_arguments();

// Keeps the platform from showing its own error boxes (Windows: adds
// SEM_FAILCRITICALERRORS to the error mode; POSIX: nothing to do).
void suppress_critical_error_boxes();

// Full path of the running executable.
bool own_executable_path(std::filesystem::path* path);

struct ProcessEntry {
  std::uint32_t id = 0;
  // The executable's file name (Windows: the snapshot's szExeFile; POSIX: the
  // last element of /proc/<pid>/exe).
  std::u16string executable_name;
};

// Every running process. Windows: a Toolhelp snapshot. POSIX: /proc; entries
// that cannot be read are skipped.
bool list_processes(std::vector<ProcessEntry>* processes);

// Full image path of a process, or nothing when it cannot be opened or queried.
std::optional<std::filesystem::path> process_image_path(std::uint32_t process_id);

}  // namespace native_update::platform
