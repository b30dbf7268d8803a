/*
 * Keeps a last error for each thread in Windows numbering and translates between that and errno.
 * posix::fail maps an errno value, stores the number and returns false, so a caller can end with
 * `|| fail(errno)`; system_error_code goes the other way. The round trip can lose detail, since
 * several errno values share one number: EPERM becomes 5 and comes back as EACCES.
 */
#include "platform/errors.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix/posix_error.h"

namespace native_update::platform {
namespace {
thread_local std::uint32_t g_last_error = 0;
constexpr std::uint32_t kCustomerBit = 0x20000000u;

// The kind of call decides some cases: EEXIST gives 183 for a rename but 80 otherwise.
std::uint32_t windows_error(int error_number, posix::Call call) {
  switch (error_number) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: return call == posix::Call::lock ? 33 : 5;
    case EAGAIN: return call == posix::Call::lock ? 33 : kCustomerBit + EAGAIN;
    case EBUSY: case ETXTBSY: return 32;
    case EXDEV: return 17;
    case EROFS: return 19;
    case EEXIST: return call == posix::Call::rename ? 183 : 80;
    case ENOSPC: case EDQUOT: return 112;
    case ENAMETOOLONG: return 206;
    case ENOEXEC: return 193;
    case EIO: return 1117;
    // Other values stay recoverable above the customer bit: EINVAL, 22 on Linux, becomes
    // 0x20000016, and system_error_code subtracts the bit again.
    default: return kCustomerBit + static_cast<std::uint32_t>(error_number);
  }
}
}  // namespace

std::error_code system_error_code(std::uint32_t error) {
  switch (error) {
    case 2: return {ENOENT, std::generic_category()};
    case 3: return {ENOTDIR, std::generic_category()};
    case 4: return {EMFILE, std::generic_category()};
    case 5: return {EACCES, std::generic_category()};
    case 17: return {EXDEV, std::generic_category()};
    case 19: return {EROFS, std::generic_category()};
    case 32: return {EBUSY, std::generic_category()};
    case 33: return {EAGAIN, std::generic_category()};
    case 80: case 183: return {EEXIST, std::generic_category()};
    case 112: return {ENOSPC, std::generic_category()};
    case 193: return {ENOEXEC, std::generic_category()};
    case 206: return {ENAMETOOLONG, std::generic_category()};
    case 1117: return {EIO, std::generic_category()};
    default:
      if (error > kCustomerBit && error < kCustomerBit + 0x10000u) {
        return {static_cast<int>(error - kCustomerBit), std::generic_category()};
      }
      // Any other number, 0 included, becomes EIO, so the result never reads as success.
      return {EIO, std::generic_category()};
  }
}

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
