// What File and HeldDirectory do alike on every backend; the backend opens,
// closes, reads and writes.
#include "platform/files.h"

namespace native_update::platform {

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

File::~File() { close(); }

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

HeldDirectory::~HeldDirectory() { release(); }

}  // namespace native_update::platform
