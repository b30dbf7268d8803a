#include "platform/holders.h"

#include <windows.h>
#include <restartmanager.h>

#include <string>

#include "platform/win32/wide.h"

namespace native_update::platform {
namespace {

constexpr int kListAttempts = 4;
constexpr DWORD kImagePathUnits = 32768;

// The session ends with the scope; RmEndSession only forgets what was
// registered, it never acts on a process.
class RestartManagerSession {
 public:
  RestartManagerSession() { started_ = RmStartSession(&handle_, 0, key_) == ERROR_SUCCESS; }
  ~RestartManagerSession() {
    if (started_) RmEndSession(handle_);
  }
  RestartManagerSession(const RestartManagerSession&) = delete;
  RestartManagerSession& operator=(const RestartManagerSession&) = delete;
  bool started() const { return started_; }
  DWORD handle() const { return handle_; }

 private:
  DWORD handle_ = 0;
  WCHAR key_[CCH_RM_SESSION_KEY + 1] = {};
  bool started_ = false;
};

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// The executable name of the process the Restart Manager named, when it is
// still that process (same start time); else the name the manager gave.
std::u16string executable_name(const RM_PROCESS_INFO& info) {
  std::u16string name = win32::utf16(info.strAppName);
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.Process.dwProcessId);
  if (process == nullptr) return name;
  FILETIME created, exited, kernel, user;
  std::wstring image(kImagePathUnits, L'\0');
  DWORD length = kImagePathUnits;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user) &&
      CompareFileTime(&created, &info.Process.ProcessStartTime) == 0 &&
      QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
    image.resize(length);
    name = std::filesystem::path(image).filename().u16string();
  }
  CloseHandle(process);
  return name;
}

}  // namespace

bool processes_holding(const std::filesystem::path& path, std::vector<ProcessEntry>* holders) {
  holders->clear();
  RestartManagerSession session;
  if (!session.started()) return fail(ERROR_NOT_SUPPORTED);
  LPCWSTR files[] = {path.c_str()};
  if (const DWORD error = RmRegisterResources(session.handle(), 1, files, 0, nullptr, 0, nullptr)) return fail(error);
  std::vector<RM_PROCESS_INFO> found;
  UINT count = 0;
  for (int attempt = 0;; ++attempt) {
    UINT needed = 0;
    count = static_cast<UINT>(found.size());
    DWORD reasons = 0;
    const DWORD error = RmGetList(session.handle(), &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
    if (error == ERROR_SUCCESS) break;
    // The list grew between the two calls: ask again with room for it.
    if (error != ERROR_MORE_DATA || attempt + 1 == kListAttempts) return fail(error);
    found.resize(needed);
  }
  const DWORD self = GetCurrentProcessId();
  for (UINT i = 0; i < count && i < found.size(); ++i) {
    const DWORD id = found[i].Process.dwProcessId;
    bool listed = id == self;
    for (const ProcessEntry& holder : *holders) listed = listed || holder.id == id;
    if (!listed) holders->push_back({id, executable_name(found[i])});
  }
  return true;
}

}  // namespace native_update::platform
