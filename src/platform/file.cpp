// What File does alike on every backend; the backend closes, reads and writes.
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

}  // namespace native_update::platform
