// The program's own process, the table of running processes, and the child
// processes it starts: detached applications and isolated probes.
//
// Common semantics: failures return false with the Windows error number as the
// thread's last error (platform/errors.h). Command lines and environment blocks
// are built by the caller (runtime/), the backend only starts the process.
// Windows: CreateProcessW takes `command_line` and the UTF-16 environment
// block as they are. POSIX: argv is `program` followed by `arguments` in UTF-8,
// envp the block's entries in UTF-8; `command_line` is not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace native_update::platform {

// Separates the directories of PATH in an environment given to a child.
#ifdef _WIN32
inline constexpr char16_t kPathListSeparator = u';';
#else
inline constexpr char16_t kPathListSeparator = u':';
#endif

// The program's arguments without the program name, split by the platform's
// standard rules. Windows: GetCommandLineW + CommandLineToArgvW. POSIX: argv.
std::vector<std::u16string> command_line_arguments();

// Keeps the platform from showing its own error boxes (Windows: adds
// SEM_FAILCRITICALERRORS to the error mode; POSIX: nothing to do).
void suppress_critical_error_boxes();

std::uint32_t current_process_id();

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

// Full image path of a process, or nothing when it cannot be opened or queried
// (POSIX: also when the path is no UTF-8).
std::optional<std::filesystem::path> process_image_path(std::uint32_t process_id);

// Asks a process to close and returns at once; never terminates it.
// Windows: WM_CLOSE posted to each of its top-level windows (EnumWindows,
// GetWindowThreadProcessId, PostMessageW). POSIX: SIGTERM to the process.
void request_close(std::uint32_t process_id);

// This process's environment: entries "name=value", each ended by a NUL, then
// one more NUL. Windows: GetEnvironmentStringsW (hidden "=C:" entries
// included). POSIX: environ, each entry converted with ill-formed UTF-8
// replaced by U+FFFD.
bool environment_block(std::u16string* block);

// Takes any DLL directory set earlier out of this process's DLL search order,
// and the current directory with it. Windows: SetDllDirectoryW(""). POSIX:
// nothing to do.
bool clear_dll_search_directory();

struct ProcessStart {
  std::filesystem::path program;
  std::vector<std::u16string> arguments;
  std::u16string command_line;
  std::filesystem::path working_directory;
};

// Starts a program that outlives this one, with this process's environment
// and no inherited handle. Windows: CreateProcessW without inheritance or
// creation flags. POSIX: the child runs in a new session with /dev/null as
// its standard streams and every other descriptor closed; it is handed to
// init at once (fork, setsid, fork, exec), so no zombie is left behind.
bool start_detached_process(const ProcessStart& start);

// A running probe: its output pipe and the means to wait for and end it,
// with whatever it started. Windows: the process handle, the pipe's read end
// and a job object holding the probe and its descendants, which kills them
// when its handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), also when this
// program dies. POSIX: the pid (leader of its own process group), a pidfd and
// the pipe's read end; the probe stays unreaped until release, so neither its
// pid nor its group's id can name another process meanwhile.
// The destructor ends whatever the probe left running (Windows: closes the
// job; POSIX: SIGKILL to the group, and to the probe when it has not exited),
// then releases everything. It never waits longer than a grace time: a probe
// that has not exited by then is left unreaped.
class ProbeProcess {
 public:
  ProbeProcess();
  ~ProbeProcess();
  ProbeProcess(ProbeProcess&&) noexcept;
  ProbeProcess& operator=(ProbeProcess&&) noexcept;

  std::uint32_t id() const;
  // Bytes waiting in the pipe; 0 when none are or the pipe has ended.
  // Windows: PeekNamedPipe. POSIX: poll and FIONREAD.
  std::size_t bytes_waiting();
  // Reads at most `capacity` of the waiting bytes without blocking.
  bool read(char* buffer, std::size_t capacity, std::size_t* got);
  // Waits up to `milliseconds` for the probe to exit. After terminate,
  // Windows also waits, within the same time, until no process is left in the
  // job.
  bool wait_for_exit(std::uint32_t milliseconds);
  // The exit code once it has exited. POSIX: the exit status, or 128 plus the
  // signal number when a signal ended it.
  std::uint32_t exit_code();
  // Ends the probe and what it started. Windows: TerminateJobObject with
  // `exit_code` (TerminateProcess should that fail). POSIX: SIGKILL to the
  // probe's process group and to the probe itself, which may have left the
  // group; `exit_code` cannot be set. A process the probe started that left
  // the group is not reached on POSIX.
  void terminate(std::uint32_t exit_code);

  struct State;
  std::unique_ptr<State> state;
};

// The setup step that failed, for the caller's message.
enum class ProbeSetup { pipe, input, duplicate, open_stream, attribute_list, handle_list, job, start };

// Starts a probe: standard input from the null device, standard output and
// error into one pipe whose read end stays here, no other inherited handle,
// the given environment block and working directory, no window.
// Windows: CreateProcessW with PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming
// exactly the three standard handles, CREATE_NO_WINDOW, created suspended and
// resumed once it is in its job (ProbeSetup::job when the job cannot be made;
// a failed assignment ends the process and counts as a failed start).
// POSIX: posix_spawn with /dev/null, the pipe as descriptors 1 and 2, every
// descriptor above 2 closed, a new process group, default signal
// dispositions.
// The pipe's write end is closed here before returning, so the pipe ends when
// the probe and everything it started have closed theirs.
bool start_probe(const ProcessStart& start, const std::u16string& environment_block, ProbeProcess* probe,
                 ProbeSetup* failed);

// For tests of probe isolation: one line per open handle (POSIX: descriptor
// and link target; Windows: handle value, file type and, for files, the
// final path).
std::vector<std::u16string> open_handle_descriptions();

// For tests of probe clean-up: takes this process out of the process group it
// was started in, into its parent's. Windows: a process cannot leave its job;
// fails with 50.
bool leave_process_group();

}  // namespace native_update::platform
