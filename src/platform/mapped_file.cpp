// What MappedFile does alike on every backend; the backend maps and unmaps.
#include "platform/mapped_file.h"

#include <utility>

namespace native_update::platform {

// The source is left null and 0, so the view has one owner and is not unmapped again when the
// source is destroyed.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old view goes first, while data_ and size_ still describe it; on a self-move this would
    // unmap the view being kept, hence the test above.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

MappedOutputFile::MappedOutputFile(MappedOutputFile&& other) noexcept
    : file_(std::move(other.file_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedOutputFile& MappedOutputFile::operator=(MappedOutputFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedOutputFile::~MappedOutputFile() { close(); }

// The destructor runs this again after an explicit close, so both steps have to accept an object
// already emptied.
void MappedOutputFile::close() {
  unmap();
  file_.close();
}

}  // namespace native_update::platform
