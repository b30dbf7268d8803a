// Binary patches as the publisher makes them and the download applies them,
// and the read-only mapping that gives the decoder its source.
#include "foundation/patch_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/mapped_file.h"
#include "publishing/patch_encoder.h"
#include "support/failure.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;
using testing::varied_bytes;

// The output of `patch` against `source`, fed `step` bytes at a time; each
// block the decoder reports must follow the one before in the output.
std::string apply(const std::string& source, const std::string& patch, std::uint64_t target_size,
                  std::size_t step = 65536) {
  // The output has its full size from the start and the decoder writes into it. Reported blocks
  // are views into this buffer, which is why their addresses can be compared.
  std::string output(target_size, '\0');
  std::size_t reported = 0;
  const PatchOutput follow = [&](std::string_view block) {
    EXPECT_EQ(block.data(), output.data() + reported) << "a block out of place";
    reported += block.size();
  };
  PatchDecoder decoder(source, output);
  // substr cuts the last piece short: a patch of 100,000 bytes goes in as 65,536 and then 34,464.
  // An empty patch feeds nothing and leaves the verdict to finish.
  for (std::size_t at = 0; at < patch.size(); at += step) decoder.feed(std::string_view(patch).substr(at, step), follow);
  // Comes after the last feed, and takes the callback too, as blocks may still be reported here.
  // Only then do the reported bytes have to add up to what was produced.
  decoder.finish(follow);
  EXPECT_EQ(reported, decoder.produced());
  return output;
}

TEST(PatchDecoder, MakesTheTargetFromTheSourceAndASmallPatch) {
  const std::string source = varied_bytes(3 << 20, 1);
  std::string target = source;
  target.replace(1 << 20, 4096, varied_bytes(4096, 2));  // a changed block
  target += source.substr(0, 256 << 10);                 // a far repetition of the source's start
  // Feeding single bytes splits every part of the patch across calls, its header included. The two
  // empty cases are the ends of the range: nothing to copy from, and nothing to make.
  const struct {
    const char* name;
    std::string source, target;
    std::size_t step;
  } cases[] = {
      {"changed a little", source, target, 65536},
      {"fed a byte at a time", source.substr(0, 4096), source.substr(0, 2048) + "x" + source.substr(2048, 2048), 1},
      {"from an empty source", "", "plain compression of a new file", 65536},
      {"to an empty target", source.substr(0, 100), "", 65536},
  };
  for (const auto& c : cases) {
    const std::string patch = make_patch(c.source, c.target);
    EXPECT_EQ(apply(c.source, patch, c.target.size(), c.step), c.target) << c.name;
  }
  // The target is 3 MiB and 256 KiB long. The repeated 256 KiB alone are four times this bound, so
  // the patch has to refer to the source for them as well as for the unchanged blocks.
  EXPECT_LT(make_patch(source, target).size(), 64u << 10) << "the patch reuses what the source holds";
}

TEST(PatchDecoder, RefusesWhatDoesNotMakeExactlyTheSignedSize) {
  const std::string source = varied_bytes(200'000, 3);
  // Seven bytes are inserted in the middle, so the target has 200,007 bytes. The first two cases
  // then allow 200,006 and expect 200,008.
  const std::string target = source.substr(0, 100'000) + "changed" + source.substr(100'000);
  const std::string patch = make_patch(source, target);
  // Three texts tell the outcomes apart: more output than allowed, less than expected, and a patch
  // that cannot be used at all. The literals with zero bytes carry their length, since a plain
  // conversion would stop at the first zero. Both expect a size of 0, so empty output would match,
  // and the refusal has to come from the patch itself.
  const struct {
    const char* name;
    std::string source, patch;
    std::uint64_t target_size;
    std::string error;
  } cases[] = {
      {"declares more than the bound", source, patch, target.size() - 1, "Patch output exceeds signed size"},
      {"declares less than expected", source, patch, target.size() + 1, "Patch output is truncated"},
      {"cut short", source, patch.substr(0, patch.size() / 2), target.size(), "Patch output is truncated"},
      {"cut inside its header", source, patch.substr(0, 5), target.size(), "Patch does not apply"},
      {"followed by more bytes", source, patch + patch, target.size(), "Patch does not apply"},
      {"against another source", varied_bytes(200'000, 4), patch, target.size(), "Patch does not apply"},
      {"not a patch", source, varied_bytes(4096, 5), target.size(), "Patch does not apply"},
      {"without a declared size", source, std::string("\x28\xb5\x2f\xfd\x00\x00\x01\x00\x00", 9), 0,
       "Patch does not apply"},
      {"a skippable frame", source, std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8), 0, "Patch does not apply"},
  };
  for (const auto& c : cases) {
    // The failure may come from the constructor, from feed or from finish; apply runs all three,
    // so the table need not say which.
    EXPECT_EQ(failure_of([&] { apply(c.source, c.patch, c.target_size); }), c.error) << c.name;
  }
}

TEST(MapFileForReading, ShowsTheFileOrFailsWithItsWindowsError) {
  testing::TemporaryDirectory directory;
  testing::write_file(directory.path() / "file", "mapped bytes");
  testing::write_file(directory.path() / "empty", "");
  fs::create_directories(directory.path() / "directory");
  // An error of 0 means that the mapping succeeds. The empty file has to succeed too, although the
  // systems' own mapping calls refuse a length of zero.
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t error;
  } cases[] = {
      {"file", "mapped bytes", 0},
      {"empty", "", 0},
      {"missing", "", platform::kFileNotFound},
      {"directory", "", platform::kAccessDenied},
  };
  for (const auto& c : cases) {
    platform::MappedFile mapped;
    const bool mapped_ok = platform::map_file_for_reading(directory.path() / c.name, &mapped);
    EXPECT_EQ(mapped_ok, c.error == 0) << c.name;
    if (!mapped_ok) {
      EXPECT_EQ(platform::last_error(), c.error) << c.name;
    }
    // Checked after a failure as well: a mapping that was not made shows no bytes.
    EXPECT_EQ(mapped.bytes(), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace native_update
