// The application of a binary patch, fed arbitrary patches against arbitrary
// sources. Input: 4 bytes of the signed size (little-endian, at most 1 MiB),
// 2 bytes of the source's length, 1 byte of the feed's block size, then the
// source and the patch. The output never passes the signed size, and a patch
// that finishes made exactly that many bytes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/patch_decoder.h"
#include "fuzz_support.h"

using namespace native_update;

namespace {

constexpr std::uint32_t kMaxTarget = 1 << 20;

std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzzing::as_text(data, size);
  if (input.size() < 7) return 0;
  const std::uint64_t target_size = little_endian(input.substr(0, 4)) % (kMaxTarget + 1);
  const std::size_t source_length = std::min<std::size_t>(little_endian(input.substr(4, 2)), input.size() - 7);
  const std::size_t block = 1 + static_cast<std::uint8_t>(input[6]) * 64;
  const std::string source(input.substr(7, source_length));
  const std::string_view patch = input.substr(7 + source_length);

  std::string output(target_size, '\0');
  std::uint64_t produced = 0;
  const PatchOutput count = [&](std::string_view bytes) {
    fuzzing::require(bytes.data() == output.data() + produced, "a block reported out of place");
    produced += bytes.size();
    fuzzing::require(produced <= target_size, "a patch's output passed the signed size");
  };
  fuzzing::documented_failures_only([&] {
    PatchDecoder decoder(source, output);
    for (std::size_t at = 0; at < patch.size(); at += block) decoder.feed(patch.substr(at, block), count);
    decoder.finish(count);
    fuzzing::require(produced == target_size, "a finished patch made other than the signed size");
  });
  return 0;
}
