#include "publishing/patch_encoder.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "foundation/errors.h"

namespace native_update {
namespace {

void check(std::size_t result) {
  if (ZSTD_isError(result) != 0) throw Error(std::string("Cannot make patch: ") + ZSTD_getErrorName(result));
}

}  // namespace

std::string make_patch(std::string_view source, std::string_view target, int level) {
  const std::uint64_t largest = std::max<std::uint64_t>({source.size(), target.size(), 1});
  // The match from the target's last byte to the source's first spans both.
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  const int window_log =
      std::clamp(static_cast<int>(std::bit_width(largest)) + 1, bounds.lowerBound, std::min(bounds.upperBound, 31));
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level));
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log));
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1));
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1));
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1));
  // Through a worker the long-distance matches against the whole reference
  // reach the optimal parser; compressed on this thread it keeps few of them,
  // and a tenth of a file changed makes a patch of a fifth instead of a tenth.
  if (ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound >= 1) {
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, 1));
  }
  check(ZSTD_CCtx_refPrefix(context.get(), source.data(), source.size()));
  std::string patch(ZSTD_compressBound(target.size()), '\0');
  const std::size_t size = ZSTD_compress2(context.get(), patch.data(), patch.size(), target.data(), target.size());
  check(size);
  patch.resize(size);
  return patch;
}

}  // namespace native_update
