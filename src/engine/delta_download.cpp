/*
 * Makes new release files from a smaller patch and a file already on disk, so that the whole
 * object need not be downloaded. select_release_with_patches collects the offered patches,
 * plan_patches picks at most one for each target digest that has no local source, and
 * make_file_from_patch downloads and applies it. The two scratch files in cache/objects are named
 * by digest, so separate calls find the same paths again. Output counts as made only once it
 * matches the release entry; discard_patch_files clears what a failed attempt leaves.
 */
#include "engine/delta_download.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/following_hash.h"
#include "foundation/json_fields.h"
#include "foundation/patch_decoder.h"
#include "foundation/paths.h"
#include "platform/files.h"
#include "platform/mapped_file.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// Also bounds how much of the patch is read between two looks at the cancel flag: with full reads,
// a 150000-byte patch arrives as 65536, 65536 and 18928 bytes.
constexpr std::size_t kPatchReadBlock = 65536;

std::uint64_t size_of(const json& entry, const char* member) { return read_unsigned(entry.at(member), "size"); }

// Applying a patch keeps its source and its output mapped whole: one at a
// time, so that parallel transfers of several large files do not add up their
// resident pages. The transfers themselves go on meanwhile.
std::mutex applying;

fs::path patch_part(const fs::path& root, const PlannedPatch& planned) {
  return join_relative(root, "cache/objects/" + required_text(planned.patch, "sha256") + ".part");
}

// The suffix keeps output that is not yet checked apart from the bare digest name, under which
// plan_patches looks for cached sources.
fs::path patched_file(const fs::path& root, const json& entry) {
  return join_relative(root, "cache/objects/" + required_text(entry, "sha256") + ".patched");
}

// Best effort: what stays is a scratch file that nothing reads.
void remove_scratch_file(const fs::path& path) {
  if (path_exists(path)) platform::delete_file(path);
}

// A null `cancel` means the work cannot be cancelled.
void check_cancel(const platform::HttpCancel* cancel) {
  if (cancel != nullptr && cancel->cancelled()) throw Cancelled();
}

// Writes `output` from `source` and the patch, then checks it against `entry`.
void apply_patch(const fs::path& patch_path, const fs::path& source_path, const fs::path& output, const json& entry,
                 platform::HttpCancel* cancel) {
  // Held until return, so the final hash check is also inside the one-at-a-time section.
  const std::lock_guard one_at_a_time(applying);
  // The source was verified when the plan was made and is not hashed again here; a change since
  // then is caught by the check of the output.
  platform::MappedFile source;
  if (!platform::map_file_for_reading(source_path, &source)) raise_windows_error("Read patch source");
  platform::File patch;
  if (!platform::open_for_reading(patch_path, &patch)) raise_windows_error("Read patch");
  // The file is made in its own pages at its signed size, and the decoder's
  // history is the file itself, so memory does not grow with the file.
  platform::MappedOutputFile file;
  if (!platform::map_file_for_writing(output, read_unsigned(entry, "size"), &file)) {
    raise_windows_error("Create patched file");
  }

  FollowingFileHash hash(output);
  PatchDecoder decoder(source.bytes(), file.bytes());
  // The bytes passed in are ignored because the decoder has already put them in the mapped file;
  // the hash only needs to know how far the output reaches.
  const PatchOutput made = [&](std::string_view) {
    hash.written(decoder.produced());
    check_cancel(cancel);
  };
  std::vector<char> block(kPatchReadBlock);
  for (;;) {
    check_cancel(cancel);
    std::size_t got = 0;
    if (!patch.read(block.data(), block.size(), &got)) raise_windows_error("Read patch");
    if (got == 0) break;
    decoder.feed(std::string_view(block.data(), got), made);
  }
  decoder.finish(made);
  // The order matters: the mapping is flushed and closed before the finished file is compared with
  // its entry.
  if (!file.flush()) raise_windows_error("Flush patched file");
  file.close();
  if (!file_matches(output, entry, hash)) throw Error("Patched file hash mismatch");
}

}  // namespace

json select_release_with_patches(InstallationContext& context, json& patches) {
  // The member holds a value only while select_release runs; both ways out reset it, so a later
  // selection does not see these patches.
  context.delta_patches = json::array();
  try {
    json release = select_release(context);
    patches = std::move(*context.delta_patches);
    context.delta_patches.reset();
    return release;
  } catch (...) {
    context.delta_patches.reset();
    throw;
  }
}

PatchPlan plan_patches(InstallationContext& context, const FilePlan& plan, const json& patches) {
  PatchPlan chosen;
  if (patches.empty()) return chosen;
  // The pointers refer into `patches`, which must stay unchanged while the plan is made.
  std::map<std::string, std::vector<const json*>> by_path;
  for (const json& patch : patches) by_path[patch.at("path").get<std::string>()].push_back(&patch);
  for (auto& [path, candidates] : by_path) {
    // Smallest patch first, so the first usable candidate is the cheapest; equal sizes keep their
    // offered order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const json* a, const json* b) { return size_of(*a, "patch") < size_of(*b, "patch"); });
  }

  const json active = read_active_pointer(context);
  const fs::path active_dir = join_relative(context.root, "versions/" + required_text(active, "release_id"));
  const fs::path objects = join_relative(context.root, "cache/objects");
  for (const PlannedFile& file : plan) {
    if (!file.source.empty()) continue;
    control_check(context);
    const std::string path = required_text(*file.entry, "path");
    const std::string digest = required_text(*file.entry, "sha256");
    const std::uint64_t size = read_unsigned(*file.entry, "size");
    const auto offered = by_path.find(path);
    // Two paths with the same content need one patch, since the plan is keyed by the target's
    // digest.
    if (offered == by_path.end() || chosen.contains(digest)) continue;
    for (const json* candidate : offered->second) {
      const json& target = candidate->at("target");
      // The patch must lead to exactly this content and be smaller than it: for a 1000-byte file,
      // patches of 200 and 300 bytes are tried in that order and one of 1000 is passed over.
      if (target.at("sha256") != digest || size_of(*candidate, "target") != size ||
          size_of(*candidate, "patch") >= size) {
        continue;
      }
      const json& source = candidate->at("source");
      const fs::path installed = join_relative(active_dir, path);
      const fs::path cached = join_relative(objects, required_text(source, "sha256"));
      std::string where;
      PlannedPatch planned{path, candidate->at("patch"), {}};
      // The cached copy is examined only when the installed one does not match; with neither, the
      // next larger patch gets its turn.
      if (verified_file_matches(context, installed, source)) {
        planned.source = installed.native();
        where = "the active version's copy";
      } else if (verified_file_matches(context, cached, source)) {
        planned.source = cached.native();
        where = "the cache's copy";
      } else {
        continue;
      }
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one log line per patched file
      log_decision(context, "file " + path + " to be made from " + where + " and a patch of " +
                                std::to_string(size_of(*candidate, "patch")) + " bytes instead of " +
                                std::to_string(size) + " bytes");
      chosen.emplace(digest, std::move(planned));
      break;
    }
  }
  return chosen;
}

// A patch that serves several paths counts once.
std::uint64_t patch_bytes(const PatchPlan& patches) {
  std::uint64_t total = 0;
  for (const auto& [digest, planned] : patches) total += read_unsigned(planned.patch, "size");
  return total;
}

fs::path make_file_from_patch(const fs::path& root, const UpdateEndpoint& endpoint, const json& entry,
                              const PlannedPatch& planned, const DownloadProgress& progress,
                              platform::HttpCancel* cancel) {
  const std::string patch_digest = required_text(planned.patch, "sha256");
  const fs::path patch = patch_part(root, planned);
  // A patch left complete by an earlier attempt is used without downloading it again.
  if (!file_matches(patch, planned.patch)) {
    std::string written = download_object_with_retry(endpoint, "objects/" + patch_digest, patch,
                                                           read_unsigned(planned.patch, "size"), progress, cancel);
    if (!file_matches_digest(patch, planned.patch, [&] { return written; })) {
      throw Error("Downloaded patch hash mismatch");
    }
  }
  fs::path output = patched_file(root, entry);
  apply_patch(patch, fs::path(planned.source), output, entry, cancel);
  // Reached only after the output passed its check; a cancelled or failed application keeps the
  // patch for another try.
  remove_scratch_file(patch);
  return output;
}

void discard_patch_files(const fs::path& root, const json& entry, const PlannedPatch& planned) {
  remove_scratch_file(patched_file(root, entry));
  remove_scratch_file(patch_part(root, planned));
}

}  // namespace native_update
