// The publisher's side of binary patches (foundation/patch_decoder.h reads
// them): the earlier file is the reference the new one is described against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace native_update {

// Patches are made only when the source and the target are both at most this
// large: the frame's window then covers both (2 GiB), and what an
// installation holds in memory to apply one stays bounded.
inline constexpr std::uint64_t kMaxPatchedFileSize = std::uint64_t{1} << 30;

// Zstandard's level 19, the strongest that stays practical on files of a
// gigabyte; with long-distance matching a change moved far away is found.
inline constexpr int kPatchLevel = 19;

// One frame that PatchDecoder turns back into `target` given `source`: the
// content size recorded, a checksum of the content, long-distance matching,
// and a window as wide as the source and the target together.
// REQUIRES: both sizes at most kMaxPatchedFileSize.
std::string make_patch(std::string_view source, std::string_view target, int level = kPatchLevel);

}  // namespace native_update
