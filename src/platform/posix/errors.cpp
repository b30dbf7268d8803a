#include "platform/errors.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix/posix_error.h"

namespace native_update::platform {
namespace {
thread_local std::uint32_t g_last_error = 0;

std::uint32_t windows_error(int error_number, posix::Call call) {
  switch (error_number) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: return call == posix::Call::lock ? 33 : 5;
    case EAGAIN: return call == posix::Call::lock ? 33 : 0x20000000u + EAGAIN;
    case EBUSY: case ETXTBSY: return 32;
    case EXDEV: return 17;
    case EROFS: return 19;
    case EEXIST: return call == posix::Call::rename ? 183 : 80;
    case ENOSPC: case EDQUOT: return 112;
    case ENAMETOOLONG: return 206;
    case ENOEXEC: return 193;
    case EIO: return 1117;
    default: return 0x20000000u + static_cast<std::uint32_t>(error_number);
  }
}
}  // namespace

std::uint32_t last_error() { return g_last_error; }
void set_last_error(std::uint32_t error) { g_last_error = error; }

void sleep_milliseconds(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace posix {
bool fail(int error_number, Call call) {
  set_last_error(windows_error(error_number, call));
  return false;
}
}  // namespace posix

}  // namespace native_update::platform
