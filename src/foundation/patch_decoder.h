// Applies a binary patch: one Zstandard frame whose history begins with the
// whole source file, so that its matches reach back into the source (the
// format the publisher's make_patch writes, and `zstd --patch-from` reads).
// The output never passes the size fixed in advance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace native_update {

// Hears of each block the patch has just made in the output, in order.
using PatchOutput = std::function<void(std::string_view block)>;

class PatchDecoder {
 public:
  // `source` must stay valid and unchanged while the decoder lives, and so
  // must `output`, where the target is made: its size is the signed size,
  // which the frame must declare exactly. The decoder refers back to what it
  // already wrote there instead of keeping a window of its own, so what it
  // allocates does not grow with the target (one compressed block's buffer).
  PatchDecoder(std::string_view source, std::span<char> output);
  ~PatchDecoder();
  PatchDecoder(const PatchDecoder&) = delete;
  PatchDecoder& operator=(const PatchDecoder&) = delete;

  // Decodes the next bytes of the patch into the output, telling `output`
  // of each block made. Raises "Patch output exceeds signed size" for a frame that
  // declares more than `target_size` or before a block would take the output
  // past it, "Patch output is truncated" for one that declares less, and
  // "Patch does not apply" for anything but one frame of the current format
  // that declares its size, needs a window of at most 2 GiB, is intact and
  // is followed by nothing.
  void feed(std::string_view patch, const PatchOutput& output);

  // After the last byte: raises "Patch output is truncated" unless the frame
  // is complete with exactly `target_size` bytes produced.
  void finish(const PatchOutput& output);

  std::uint64_t produced() const { return produced_; }

 private:
  void check_header(const PatchOutput& output);
  void decode(std::string_view patch, const PatchOutput& output);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::uint64_t target_size_;
  std::uint64_t produced_ = 0;
  std::string header_;  // the first bytes, until the frame header is whole
  bool header_checked_ = false;
  bool frame_complete_ = false;
};

}  // namespace native_update
