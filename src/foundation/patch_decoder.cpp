#include "foundation/patch_decoder.h"

#include <zstd.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "foundation/errors.h"

namespace native_update {
namespace {

// Wide enough for a source and a target of 1 GiB each, as the publisher
// makes them; the decoder's own buffer is bounded by the declared size.
constexpr int kMaxWindowLog = 31;

// The longest frame header the format allows: magic number, descriptor,
// window, dictionary id and content size.
constexpr std::size_t kMaxFrameHeader = 18;

// A frame of the current format; the library would also take skippable
// frames and, where it was built with them, frames of pre-1.0 formats.
constexpr std::string_view kFrameMagic("\x28\xb5\x2f\xfd", 4);

void require(bool holds) {
  if (!holds) throw Error("Patch does not apply");
}

void require_success(std::size_t result) { require(ZSTD_isError(result) == 0); }

}  // namespace

struct PatchDecoder::Stream {
  Stream() : context(ZSTD_createDCtx()), block(ZSTD_DStreamOutSize()) {
    if (context == nullptr) throw std::bad_alloc();
  }
  ~Stream() { ZSTD_freeDCtx(context); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ZSTD_DCtx* context;
  std::vector<char> block;
};

PatchDecoder::PatchDecoder(std::string_view source, std::uint64_t target_size)
    : stream_(std::make_unique<Stream>()), target_size_(target_size) {
  require_success(ZSTD_DCtx_setParameter(stream_->context, ZSTD_d_windowLogMax, kMaxWindowLog));
  require_success(ZSTD_DCtx_refPrefix(stream_->context, source.data(), source.size()));
}

PatchDecoder::~PatchDecoder() = default;

void PatchDecoder::feed(std::string_view patch, const PatchOutput& output) {
  if (!header_checked_) {
    // The declared size is read before the decoder sizes its buffer by it.
    const std::size_t wanted = kMaxFrameHeader - header_.size();
    header_.append(patch.substr(0, wanted));
    patch.remove_prefix(std::min(wanted, patch.size()));
    if (header_.size() < kMaxFrameHeader) return;
    check_header(output);
  }
  decode(patch, output);
}

void PatchDecoder::finish(const PatchOutput& output) {
  if (!header_checked_) check_header(output);
  if (!frame_complete_ || produced_ != target_size_) throw Error("Patch output is truncated");
}

void PatchDecoder::check_header(const PatchOutput& output) {
  header_checked_ = true;
  require(std::string_view(header_).substr(0, kFrameMagic.size()) == kFrameMagic);
  const unsigned long long declared = ZSTD_getFrameContentSize(header_.data(), header_.size());
  require(declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN);
  if (declared > target_size_) throw Error("Patch output exceeds signed size");
  if (declared < target_size_) throw Error("Patch output is truncated");
  const std::string header = std::exchange(header_, {});
  decode(header, output);
}

void PatchDecoder::decode(std::string_view patch, const PatchOutput& output) {
  // cppcheck takes the held header (check_header) for out of scope here; every
  // caller's bytes outlive this call.
  // cppcheck-suppress invalidLifetime
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  bool block_full = false;
  // A full block may leave output inside the decoder after the last input byte.
  while (in.pos < in.size || (block_full && !frame_complete_)) {
    require(!frame_complete_);
    ZSTD_outBuffer out{stream_->block.data(), stream_->block.size(), 0};
    const std::size_t left = ZSTD_decompressStream(stream_->context, &out, &in);
    require_success(left);
    if (out.pos > target_size_ - produced_) throw Error("Patch output exceeds signed size");
    produced_ += out.pos;
    if (out.pos > 0) output(std::string_view(stream_->block.data(), out.pos));
    frame_complete_ = left == 0;
    block_full = out.pos == out.size;
  }
}

}  // namespace native_update
