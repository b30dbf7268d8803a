/*
 * Starts, watches and lists processes using /proc, fork and posix_spawn. A detached start forks
 * twice, and the grandchild sends any setup error back through a pipe that a successful exec
 * closes. A probe is instead spawned as a direct child in its own process group, with its output
 * on a pipe that ProbeProcess reads. Its State keeps the exited child unreaped until release, so
 * signals sent to the pid or the group cannot reach a stranger.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/posix_error.h"
#include "platform/posix/startup.h"
#include "platform/text.h"

extern char** environ;

namespace native_update::platform {
namespace fs = std::filesystem;

// Hands out a reference so that startup code can store argc and argv here; an argc of 0 means that
// nobody has.
std::pair<int, char**>& posix::startup_arguments() {
  static std::pair<int, char**> arguments{0, nullptr};
  return arguments;
}

std::vector<std::u16string> command_line_arguments() {
  std::vector<std::u16string> arguments;
  const auto& [argc, argv] = posix::startup_arguments();
  if (argc == 0) {
    // A main() outside the backend's entry (test helpers): the kernel's copy.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    // The entries are NUL-terminated, and the first is the program itself: "tool\0a\0b\0" yields a
    // and b.
    for (bool first = true; std::getline(cmdline, argument, '\0'); first = false) {
      if (!first) arguments.push_back(fs::path(argument).u16string());
    }
    return arguments;
  }
  for (int i = 1; i < argc; ++i) {
    const fs::path argument(argv[i]);
    arguments.push_back(argument.u16string());
  }
  return arguments;
}

void suppress_critical_error_boxes() {}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool own_executable_path(fs::path* path) {
  std::error_code error;
  *path = fs::read_symlink("/proc/self/exe", error);
  return !error || posix::fail(error.value());
}

// Entries whose image path cannot be read, such as kernel threads, are left out of the list and do
// not fail the call.
bool list_processes(std::vector<ProcessEntry>* processes) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return posix::fail(errno);
  processes->clear();
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, which glibc makes safe
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    // Keeps purely numeric names: "42" parses to its end, "self" stops at its start and "4x" stops
    // at the x.
    if (*end != '\0' || end == entry->d_name) continue;
    const auto image = process_image_path(static_cast<std::uint32_t>(id));
    if (!image) continue;
    processes->push_back({static_cast<std::uint32_t>(id), image->filename().u16string()});
  }
  ::closedir(proc);
  return true;
}

std::optional<fs::path> process_image_path(std::uint32_t process_id) {
  std::error_code error;
  fs::path image = fs::read_symlink("/proc/" + std::to_string(process_id) + "/exe", error);
  if (error) return std::nullopt;
  // A path that is no UTF-8 has no Windows spelling for the core to compare:
  // such a process is one that cannot be queried.
  std::u16string spelled;
  if (!utf8_to_utf16(image.native(), &spelled)) return std::nullopt;
  return image;
}

namespace {

// Owns the UTF-8 strings behind an argv or envp array.
class CStrings {
 public:
  bool add(std::u16string_view text) {
    std::string utf8;
    if (!utf16_to_utf8(text, &utf8)) return false;
    strings_.push_back(std::move(utf8));
    return true;
  }
  // The pointers lead into strings_, so a later add may invalidate them; call this once all the
  // strings are in. The closing null is what exec expects.
  char** array() {
    pointers_.clear();
    for (std::string& text : strings_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

bool command_arguments(const ProcessStart& start, CStrings* argv) {
  if (!argv->add(start.program.u16string())) return false;
  for (const std::u16string& argument : start.arguments) {
    if (!argv->add(argument)) return false;
  }
  return true;
}

// Splits a block of NUL-terminated entries that ends at an empty one: "A=1\0B=2\0\0" gives two
// entries. An empty block gives none, and a last entry without its NUL is an error.
bool environment_entries(const std::u16string& block, CStrings* envp) {
  std::size_t begin = 0;
  while (begin < block.size() && block[begin] != u'\0') {
    const std::size_t end = block.find(u'\0', begin);
    if (end == std::u16string::npos) return false;
    if (!envp->add(std::u16string_view(block).substr(begin, end - begin))) return false;
    begin = end + 1;
  }
  return true;
}

void close_descriptor(int* descriptor) {
  if (*descriptor >= 0) ::close(*descriptor);
  *descriptor = -1;
}

[[noreturn]] void report_and_exit(int report, int error) {
  // A write this small to a pipe is atomic, so the reader gets the whole int or nothing.
  [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child side of a detached start; only async-signal-safe calls.
[[noreturn]] void exec_detached(const char* program, char** argv, const char* directory, int report) {
  ::setsid();
  // The middle process exits at once, so the starter's waitpid returns quickly and the grandchild
  // is not left as the starter's zombie. As the grandchild does not lead the session, it cannot
  // gain a controlling terminal just by opening one.
  const pid_t grandchild = ::fork();
  if (grandchild < 0) report_and_exit(report, errno);
  if (grandchild > 0) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) report_and_exit(report, errno);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
  // If streams were closed at the start, open may have returned 0, 1 or 2, and closing that would
  // undo the redirection.
  if (null > 2) ::close(null);
  if (::chdir(directory) != 0) report_and_exit(report, errno);
  // Everything above 2 closes at exec; `report` already does.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  // A blocked mask and ignored signals survive exec, so both are reset for the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the forked child has one thread
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // The calls for SIGKILL and SIGSTOP fail, which does no harm as their actions cannot change.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  ::execve(program, argv, environ);
  report_and_exit(report, errno);
}

}  // namespace

void request_close(std::uint32_t process_id) { ::kill(static_cast<pid_t>(process_id), SIGTERM); }

// Builds the form that environment_entries splits: each entry with its NUL, then one more NUL to
// end the block.
bool environment_block(std::u16string* block) {
  block->clear();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::u16string text;
    utf8_to_utf16(*entry, &text, /*replace_invalid=*/true);
    *block += text;
    block->push_back(u'\0');
  }
  block->push_back(u'\0');
  return true;
}

bool clear_dll_search_directory() { return true; }

bool start_detached_process(const ProcessStart& start) {
  // All strings and arrays are built before the fork, because the child of a threaded process must
  // not allocate: another thread may have held the heap lock.
  CStrings argv;
  if (!command_arguments(start, &argv)) return posix::fail(EINVAL);
  const std::string program = start.program.string();
  const std::string directory = start.working_directory.string();
  char** arguments = argv.array();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return posix::fail(errno);
  const pid_t child = ::fork();
  if (child == 0) exec_detached(program.c_str(), arguments, directory.c_str(), report[1]);
  // Saved before the close below can change errno. That close also matters for the read: with a
  // write end still open here, it would never see the end of the stream.
  const int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return posix::fail(fork_error);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A full int is the errno of a failed step. A read of 0 bytes means that exec closed the pipe.
  if (got == static_cast<ssize_t>(sizeof error)) return posix::fail(error);
  return true;
}

// How long release waits for a probe it had to kill itself.
constexpr int kReleaseGraceMs = 5000;

struct ProbeProcess::State {
  pid_t pid = -1;
  int pidfd = -1;
  int pipe = -1;
  bool exited = false;  // seen to have exited; reaped only on release
  std::uint32_t code = 0;

  // Looks without reaping, so that the pid and the group's id stay this
  // probe's until release.
  bool check_exit() {
    if (exited) return true;
    // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0,
    // which is how the check below tells the cases apart.
    siginfo_t info{};
    int result;
    while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (result != 0 || info.si_pid != pid) return false;
    exited = true;
    // An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    code = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status)
                                      : 128u + static_cast<std::uint32_t>(info.si_status);
    return true;
  }

  // A pidfd turns readable when the process exits, so poll can sleep until then. Without one, this
  // checks about every millisecond up to the deadline. The result of poll is not needed, since
  // check_exit decides.
  bool wait_exit(int milliseconds) {
    if (check_exit()) return true;
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      ::poll(&entry, 1, milliseconds);
      return check_exit();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (check_exit()) return true;
    }
    return false;
  }

  void kill_all() const {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // Signals go out before the reaping, which frees the pid for reuse. waitpid runs only once the
  // exit has been seen, so it cannot hang, and the wait for a killed probe stays bounded by
  // kReleaseGraceMs.
  ~State() {
    if (pid > 0) {
      // What the probe left in its group goes with it.
      ::kill(-pid, SIGKILL);
      if (!exited) {
        ::kill(pid, SIGKILL);
        wait_exit(kReleaseGraceMs);
      }
      int status = 0;
      if (exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    close_descriptor(&pidfd);
    close_descriptor(&pipe);
  }
};

ProbeProcess::ProbeProcess() = default;
ProbeProcess::~ProbeProcess() = default;
ProbeProcess::ProbeProcess(ProbeProcess&&) noexcept = default;
ProbeProcess& ProbeProcess::operator=(ProbeProcess&&) noexcept = default;

std::uint32_t ProbeProcess::id() const { return static_cast<std::uint32_t>(state->pid); }

// Returns 0 for an empty pipe, for one whose writers have gone, and on an error, so 0 alone does
// not mean the end of output.
std::size_t ProbeProcess::bytes_waiting() {
  pollfd entry{state->pipe, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0 || (entry.revents & POLLIN) == 0) return 0;
  int count = 0;
  if (::ioctl(state->pipe, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

// Blocks while the pipe is empty and a writer remains. Success with *got at 0 is the end of the
// stream; on failure *got is left alone.
bool ProbeProcess::read(char* buffer, std::size_t capacity, std::size_t* got) {
  ssize_t result;
  while ((result = ::read(state->pipe, buffer, capacity)) < 0 && errno == EINTR) {
  }
  if (result < 0) return posix::fail(errno);
  *got = static_cast<std::size_t>(result);
  return true;
}

bool ProbeProcess::wait_for_exit(std::uint32_t milliseconds) {
  // Without the cap, 0xFFFFFFFF would become -1, which poll takes as no time limit.
  return state->wait_exit(static_cast<int>(std::min<std::uint32_t>(milliseconds, INT_MAX)));
}

// Stays 0 until a wait has seen the exit, so call wait_for_exit first and rely on this only if it
// returned true.
std::uint32_t ProbeProcess::exit_code() { return state->code; }

// The requested code is ignored: a probe ended by this signal reports 137.
void ProbeProcess::terminate(std::uint32_t) { state->kill_all(); }

// On failure, *failed names the step that went wrong; on success it is not written.
bool start_probe(const ProcessStart& start, const std::u16string& environment_block, ProbeProcess* probe,
                 ProbeSetup* failed) {
  CStrings argv;
  CStrings envp;
  if (!command_arguments(start, &argv) || !environment_entries(environment_block, &envp)) {
    *failed = ProbeSetup::start;
    return posix::fail(EINVAL);
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    *failed = ProbeSetup::pipe;
    return posix::fail(errno);
  }
  int read_end = pipe_ends[0];
  int write_end = pipe_ends[1];
  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    const int error = errno;
    close_descriptor(&read_end);
    close_descriptor(&write_end);
    *failed = ProbeSetup::input;
    return posix::fail(error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order. The dup2 calls must come before closefrom, which
  // closes the originals along with everything else from 3 up. Output and errors share one pipe.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, write_end, 2);
  posix_spawn_file_actions_addchdir_np(&actions, start.working_directory.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the probe lead a new group whose id is its own pid, which is what lets State
  // signal the whole group through -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  pid_t pid = -1;
  // The error is the return value, not errno.
  const int error = ::posix_spawn(&pid, start.program.c_str(), &actions, &attributes, argv.array(), envp.array());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close_descriptor(&input);
  // The probe must hold the only write end, or reading would never reach the end of the stream.
  close_descriptor(&write_end);
  if (error != 0) {
    close_descriptor(&read_end);
    *failed = ProbeSetup::start;
    return posix::fail(error);
  }
  probe->state = std::make_unique<ProbeProcess::State>();
  probe->state->pid = pid;
  probe->state->pipe = read_end;
  // If this fails, pidfd is -1 and wait_exit falls back to its sleeping loop.
  probe->state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return true;
}

// Moves the caller into its parent's group, so a kill aimed at its former group no longer reaches
// it. The kernel refuses if that group is in another session.
bool leave_process_group() {
  return ::setpgid(0, ::getpgid(::getppid())) == 0 || posix::fail(errno);
}

std::vector<std::u16string> open_handle_descriptions() {
  std::vector<std::u16string> descriptions;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return descriptions;
  const int own = ::dirfd(directory);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, which glibc makes safe
  while (const dirent* entry = ::readdir(directory)) {
    // Skips "." and "..", and the descriptor that this listing itself holds open.
    if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == own) continue;
    std::error_code error;
    const fs::path target = fs::read_symlink(fs::path("/proc/self/fd") / entry->d_name, error);
    // Each entry is the number and its target, such as "1 /dev/null"; if the link cannot be read,
    // the target is empty.
    descriptions.push_back(fs::path(std::string(entry->d_name) + " " + target.string()).u16string());
  }
  ::closedir(directory);
  return descriptions;
}

}  // namespace native_update::platform
