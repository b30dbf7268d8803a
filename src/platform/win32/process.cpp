#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/win32/wide.h"

namespace native_update::platform {
namespace fs = std::filesystem;
namespace {

constexpr DWORD kLongPathBuffer = 32768;

}  // namespace

std::vector<std::u16string> command_line_arguments() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::u16string> result;
  if (arguments == nullptr) return result;
  for (int i = 1; i < count; ++i) result.push_back(win32::utf16(arguments[i]));
  LocalFree(arguments);
  return result;
}

void suppress_critical_error_boxes() { SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS); }

bool own_executable_path(fs::path* path) {
  std::wstring buffer(kLongPathBuffer, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kLongPathBuffer);
  if (length == 0 || length >= kLongPathBuffer) return false;
  buffer.resize(length);
  *path = fs::path(buffer);
  return true;
}

bool list_processes(std::vector<ProcessEntry>* processes) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  processes->clear();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    processes->push_back({entry.th32ProcessID, win32::utf16(entry.szExeFile)});
  }
  CloseHandle(snapshot);
  return true;
}

std::optional<fs::path> process_image_path(std::uint32_t process_id) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  std::wstring buffer(kLongPathBuffer, L'\0');
  DWORD length = kLongPathBuffer;
  const bool ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &length) != 0;
  CloseHandle(process);
  if (!ok) return std::nullopt;
  buffer.resize(length);
  return fs::path(buffer);
}

}  // namespace native_update::platform
