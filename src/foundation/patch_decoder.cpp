#include "foundation/patch_decoder.h"

// ZSTD_d_stableOutBuffer is one of the library's advanced parameters.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/errors.h"

namespace native_update {
namespace {

// Wide enough for a source and a target of 1 GiB each, as the publisher
// makes them; the window lies in the source and the output, not in memory
// of the decoder's own.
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
  explicit Stream(std::span<char> output) : context(ZSTD_createDCtx()), out{output.data(), output.size(), 0} {
    if (context == nullptr) throw std::bad_alloc();
  }
  ~Stream() { ZSTD_freeDCtx(context); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ZSTD_DCtx* context;
  // The whole output, the same buffer on every call as the stable output
  // mode requires; only the library moves its position.
  ZSTD_outBuffer out;
};

PatchDecoder::PatchDecoder(std::string_view source, std::span<char> output)
    : stream_(std::make_unique<Stream>(output)), target_size_(output.size()) {
  require_success(ZSTD_DCtx_setParameter(stream_->context, ZSTD_d_windowLogMax, kMaxWindowLog));
  require_success(ZSTD_DCtx_setParameter(stream_->context, ZSTD_d_stableOutBuffer, 1));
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
  ZSTD_outBuffer& out = stream_->out;
  while (in.pos < in.size) {
    require(!frame_complete_);
    const std::size_t before = out.pos;
    const std::size_t left = ZSTD_decompressStream(stream_->context, &out, &in);
    // The output ends at the signed size, so a frame that would make more
    // fails in the library (it declared exactly that size, but lied).
    if (ZSTD_isError(left) != 0 && ZSTD_getErrorCode(left) == ZSTD_error_dstSize_tooSmall) {
      throw Error("Patch output exceeds signed size");
    }
    require_success(left);
    produced_ = out.pos;
    if (out.pos > before) output(std::string_view(static_cast<const char*>(out.dst) + before, out.pos - before));
    frame_complete_ = left == 0;
  }
}

}  // namespace native_update
