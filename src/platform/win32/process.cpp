/*
 * Wraps the process side of Win32: arguments, process listing, window closing, environment and
 * child processes. A detached child is started and forgotten, while a probe runs in a job with its
 * output and errors sent to one pipe. start_probe gathers handles in ProbeSetupResources, creates
 * the child suspended, puts it in the job, resumes it and then moves the job and the pipe's read
 * end into ProbeProcess::State. The caller can then poll and read the pipe, wait, terminate and
 * fetch the exit code. Destroying the state closes the job and so ends what is still running in
 * it.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <string>
#include <utility>

#include "platform/win32/wide.h"

namespace native_update::platform {
namespace fs = std::filesystem;
namespace {

// In characters, room for the longest path Windows accepts plus its terminator.
constexpr DWORD kLongPathBuffer = 32768;
// How often the end of a terminated probe's job is looked at.
constexpr DWORD kJobPollSlice = 20;
// A suspended process that could not join its job ends at once.
constexpr DWORD kDiscardWait = 5000;

}  // namespace

std::vector<std::u16string> command_line_arguments() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::u16string> result;
  if (arguments == nullptr) return result;
  // Index 0 is the program itself and is skipped. The strings share one block with the array, so
  // the single LocalFree must come after they are copied.
  for (int i = 1; i < count; ++i) result.push_back(win32::utf16(arguments[i]));
  LocalFree(arguments);
  return result;
}

// Adding to the current mode keeps flags that were set earlier.
void suppress_critical_error_boxes() { SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS); }

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

bool own_executable_path(fs::path* path) {
  std::wstring buffer(kLongPathBuffer, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kLongPathBuffer);
  // On truncation the call returns the buffer size, so a length equal to it is a failure and not a
  // path.
  if (length == 0 || length >= kLongPathBuffer) return false;
  buffer.resize(length);
  *path = fs::path(buffer);
  return true;
}

bool list_processes(std::vector<ProcessEntry>* processes) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  // Cleared only once the snapshot exists, so a failure leaves the caller's list as it was.
  processes->clear();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    processes->push_back({entry.th32ProcessID, win32::utf16(entry.szExeFile)});
  }
  CloseHandle(snapshot);
  return true;
}

std::optional<fs::path> process_image_path(std::uint32_t process_id) {
  // The limited right is enough for the image name and is granted for more processes than full
  // query access. A process that has ended or denies access gives nullopt.
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  std::wstring buffer(kLongPathBuffer, L'\0');
  // Goes in as the capacity and comes back as the length without the terminator.
  DWORD length = kLongPathBuffer;
  const bool ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &length) != 0;
  CloseHandle(process);
  if (!ok) return std::nullopt;
  buffer.resize(length);
  return fs::path(buffer);
}

namespace {

// Closes a handle once; keeps the thread's last error, so a cleanup never
// hides the failure that caused it.
void close_handle(HANDLE* handle) {
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(*handle);
    SetLastError(error);
  }
  *handle = nullptr;
}

BOOL CALLBACK post_close(HWND window, LPARAM target) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Posting does not wait for the window's thread, so a hung program cannot block the enumeration.
  if (owner == static_cast<DWORD>(target)) PostMessageW(window, WM_CLOSE, 0, 0);
  // TRUE continues the enumeration, as one process may own several top-level windows.
  return TRUE;
}

HANDLE open_null(DWORD access, SECURITY_ATTRIBUTES* inheritable) {
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, inheritable, OPEN_EXISTING, 0, nullptr);
}

// The probe's resources that live only while it is being started.
struct ProbeSetupResources {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  HANDLE input = nullptr;
  // Output and error each get their own duplicate of the write end, so the three handles passed to
  // the child are distinct.
  HANDLE streams[3] = {nullptr, nullptr, nullptr};
  HANDLE job = nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  bool attributes_initialised = false;

  // Runs on success as well as on each failed step. Saving the error first lets the caller still
  // read why the step failed.
  ~ProbeSetupResources() {
    const DWORD error = GetLastError();
    close_handle(&read_end);
    close_handle(&write_end);
    close_handle(&input);
    for (HANDLE& stream : streams) close_handle(&stream);
    close_handle(&job);
    // The list must be deleted before its memory is freed, and only if it was initialised:
    // allocation can succeed where initialisation fails.
    if (attributes_initialised) DeleteProcThreadAttributeList(attributes);
    if (attributes != nullptr) HeapFree(GetProcessHeap(), 0, attributes);
    SetLastError(error);
  }
};

bool fail_at(ProbeSetup step, ProbeSetup* failed) {
  *failed = step;
  return false;
}

// A job that ends every process in it when its last handle closes.
HANDLE create_probe_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // A job without the limit would leave processes behind when closed, so it is dropped and null
  // returned.
  if (job != nullptr && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    close_handle(&job);
  }
  return job;
}

// Ends a probe that was created suspended but could not be put in its job
// or resumed, keeping the thread's last error of that failure.
void discard_suspended(const PROCESS_INFORMATION& process) {
  const DWORD error = GetLastError();
  TerminateProcess(process.hProcess, 2);
  // Termination is asynchronous; the bounded wait lets the process go before its handles are
  // closed.
  WaitForSingleObject(process.hProcess, kDiscardWait);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  SetLastError(error);
}

}  // namespace

void request_close(std::uint32_t process_id) { EnumWindows(post_close, static_cast<LPARAM>(process_id)); }

bool environment_block(std::u16string* block) {
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return false;
  // The block is a run of terminated strings closed by an empty one. For "A=1", "B=2" the pointer
  // moves 4 and 4, so 8 characters are copied and push_back adds the closing null as the ninth.
  const wchar_t* end = strings;
  while (*end != L'\0') end += wcslen(end) + 1;
  block->assign(reinterpret_cast<const char16_t*>(strings), static_cast<std::size_t>(end - strings));
  block->push_back(u'\0');
  FreeEnvironmentStringsW(strings);
  return true;
}

bool clear_dll_search_directory() { return SetDllDirectoryW(L"") != 0; }

bool start_detached_process(const ProcessStart& start) {
  // CreateProcessW may write into the command line, so it gets a modifiable copy.
  std::wstring command_line(reinterpret_cast<const wchar_t*>(start.command_line.c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(start.program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      start.working_directory.c_str(), &startup, &process)) {
    return false;
  }
  // Closing the handles does not end the child; it only gives up the means to wait for it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

struct ProbeProcess::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE pipe = nullptr;
  DWORD id = 0;
  bool terminated = false;

  // A failed query counts as empty, so wait_for_exit does not keep polling a job it cannot
  // inspect.
  bool job_empty() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                      nullptr) ||
           accounting.ActiveProcesses == 0;
  }

  ~State() {
    // The job handle was created non-inheritable, so the child holds no copy and this close
    // triggers the kill limit.
    close_handle(&job);  // ends whatever the probe left running
    close_handle(&process);
    close_handle(&pipe);
  }
};

ProbeProcess::ProbeProcess() = default;
ProbeProcess::~ProbeProcess() = default;
ProbeProcess::ProbeProcess(ProbeProcess&&) noexcept = default;
ProbeProcess& ProbeProcess::operator=(ProbeProcess&&) noexcept = default;

// The state is null until start_probe succeeds and again after a move, so this and the methods
// below need a started probe.
std::uint32_t ProbeProcess::id() const { return state->id; }

std::size_t ProbeProcess::bytes_waiting() {
  DWORD available = 0;
  // Zero means either no data yet or a pipe that can no longer be read; the result does not tell
  // them apart.
  if (!PeekNamedPipe(state->pipe, nullptr, 0, nullptr, &available, nullptr)) return 0;
  return available;
}

bool ProbeProcess::read(char* buffer, std::size_t capacity, std::size_t* got) {
  DWORD read = 0;
  // Blocks while the pipe is empty and a write end is open, so check bytes_waiting first to avoid
  // that. Once every write end is closed and the data is used up it returns false, leaving got
  // unchanged.
  if (!ReadFile(state->pipe, buffer, static_cast<DWORD>(capacity), &read, nullptr)) return false;
  *got = read;
  return true;
}

bool ProbeProcess::wait_for_exit(std::uint32_t milliseconds) {
  // Both waits share one deadline: with 1000 ms and a probe that exits after 300, about 700 remain
  // for the rest of the job. The result is true even if the job is still not empty by then,
  // because it reports only the probe's exit.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  if (WaitForSingleObject(state->process, milliseconds) != WAIT_OBJECT_0) return false;
  // The job's other processes end a moment after the probe, each on its own.
  while (state->terminated && !state->job_empty() && GetTickCount64() < deadline) Sleep(kJobPollSlice);
  return true;
}

// Meaningful once wait_for_exit has returned true; a running process reports STILL_ACTIVE (259).
std::uint32_t ProbeProcess::exit_code() {
  DWORD code = 0;
  GetExitCodeProcess(state->process, &code);
  return code;
}

void ProbeProcess::terminate(std::uint32_t exit_code) {
  state->terminated = true;
  // The fallback ends only the probe itself, not the processes it started.
  if (!TerminateJobObject(state->job, exit_code)) TerminateProcess(state->process, exit_code);
}

// On failure, failed names the step, the last error gives the reason and probe is left unchanged.
bool start_probe(const ProcessStart& start, const std::u16string& environment_block, ProbeProcess* probe,
                 ProbeSetup* failed) {
  ProbeSetupResources setup;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // CreatePipe makes both ends inheritable, so the flag is then removed from the read end, which
  // belongs to the parent alone.
  if (!CreatePipe(&setup.read_end, &setup.write_end, &inheritable, 0) ||
      !SetHandleInformation(setup.read_end, HANDLE_FLAG_INHERIT, 0)) {
    return fail_at(ProbeSetup::pipe, failed);
  }
  setup.input = open_null(GENERIC_READ, &inheritable);
  if (setup.input == INVALID_HANDLE_VALUE) return fail_at(ProbeSetup::input, failed);

  const HANDLE given[3] = {setup.input, setup.write_end, setup.write_end};
  for (int stream = 0; stream < 3; ++stream) {
    if (given[stream] == nullptr || given[stream] == INVALID_HANDLE_VALUE) {
      setup.streams[stream] = open_null(stream == 0 ? GENERIC_READ : GENERIC_WRITE, &inheritable);
      if (setup.streams[stream] == INVALID_HANDLE_VALUE) return fail_at(ProbeSetup::open_stream, failed);
    } else if (!DuplicateHandle(GetCurrentProcess(), given[stream], GetCurrentProcess(), &setup.streams[stream], 0,
                                TRUE, DUPLICATE_SAME_ACCESS)) {
      return fail_at(ProbeSetup::duplicate, failed);
    }
  }

  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the size to allocate.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  setup.attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
  if (setup.attributes == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail_at(ProbeSetup::attribute_list, failed);
  }
  if (!InitializeProcThreadAttributeList(setup.attributes, 1, 0, &size)) {
    return fail_at(ProbeSetup::attribute_list, failed);
  }
  setup.attributes_initialised = true;
  // Handle inheritance has to be on for the streams, and this list limits it to these three. The
  // list refers to the array without copying it, so streams must stay in place until the process
  // is created.
  if (!UpdateProcThreadAttribute(setup.attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, setup.streams,
                                 sizeof setup.streams, nullptr, nullptr)) {
    return fail_at(ProbeSetup::handle_list, failed);
  }

  setup.job = create_probe_job();
  if (setup.job == nullptr) return fail_at(ProbeSetup::job, failed);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = setup.streams[0];
  startup.StartupInfo.hStdOutput = setup.streams[1];
  startup.StartupInfo.hStdError = setup.streams[2];
  startup.lpAttributeList = setup.attributes;
  std::wstring command_line(reinterpret_cast<const wchar_t*>(start.command_line.c_str()));
  std::u16string environment = environment_block;
  PROCESS_INFORMATION process{};
  // Suspended until it is in its job, so that nothing it starts escapes.
  if (!CreateProcessW(start.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                      environment.data(), start.working_directory.c_str(), &startup.StartupInfo, &process)) {
    return fail_at(ProbeSetup::start, failed);
  }
  // The job comes first: once resumed, the probe could start children outside it. ResumeThread
  // signals failure with -1, not 0.
  if (!AssignProcessToJobObject(setup.job, process.hProcess) || ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
    discard_suspended(process);
    return fail_at(ProbeSetup::start, failed);
  }
  CloseHandle(process.hThread);
  probe->state = std::make_unique<ProbeProcess::State>();
  probe->state->process = process.hProcess;
  // Taking the handle out of setup matters, since its destructor would otherwise close the job and
  // kill the probe just started.
  probe->state->job = std::exchange(setup.job, nullptr);
  probe->state->id = process.dwProcessId;
  // With the parent's write end closed by setup, reads can report the end of output when the
  // probe's side is gone.
  probe->state->pipe = std::exchange(setup.read_end, nullptr);
  return true;  // `setup` closes the write end and the three copies now
}

std::vector<std::u16string> open_handle_descriptions() {
  std::vector<std::u16string> descriptions;
  // Handle values are multiples of 4, so this tries each candidate up to 0xFFFC and skips those
  // that are not open.
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) continue;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN) continue;  // not a file, pipe or device
    std::wstring line = std::to_wstring(value) + L" type " + std::to_wstring(type);
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 4, 0);
    // A length at or above the buffer size means the path did not fit; the line then keeps just
    // value and type, such as "8 type 3" for a pipe.
    if (length > 0 && length < MAX_PATH * 4) line += L" " + std::wstring(path, length);
    descriptions.push_back(win32::utf16(line.c_str()));
  }
  return descriptions;
}

bool leave_process_group() {
  // Gives the caller a definite error to report, as this backend does not implement the operation.
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

}  // namespace native_update::platform
