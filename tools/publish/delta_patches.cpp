/*
 * Builds the patches that turn files of earlier releases into those of a new one, and replays a
 * stored patch to prove its result. While publishing, each new file is matched by path against
 * every earlier directory, encoded against the old content and, if the patch pays, handed to the
 * incoming objects with its source. The check works from the repository alone: it decodes a patch
 * object over its source object and compares the digest of the output with the target's. Both
 * directions hold whole files in memory, hence the size limit on what is read.
 */
#include "delta_patches.h"

#include <iostream>
#include <map>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/patch_decoder.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "options.h"
#include "platform/crypto.h"
#include "platform/mapped_file.h"
#include "publishing/patch_encoder.h"
#include "publishing/repository_documents.h"
#include "publishing/signing_key.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

// Below a file size of 16384 bytes this floor decides, above it the quarter rule in pays does; at
// 16384 a quarter is exactly 4096.
constexpr std::uint64_t kMinimumSaving = 4096;

// The first test must come first: it keeps the patch no larger than the file, so the unsigned
// subtraction cannot wrap. A 75000 byte patch for 100000 bytes passes (300000 <= 300000, 25000
// saved); 5000 for 8000 passes the ratio but saves only 3000 and is dropped.
bool pays(std::uint64_t patch, std::uint64_t file) { return patch * 4 <= file * 3 && file - patch >= kMinimumSaving; }

std::string read_whole(const fs::path& path) {
  return native_update::read_file_bounded(path, static_cast<std::size_t>(native_update::kMaxPatchedFileSize));
}

// The object `description` names, as its size and digest say, or a problem.
std::string check_object(const fs::path& object, const json& description) {
  const std::string name = "objects/" + description.at("sha256").get<std::string>();
  if (!fs::is_regular_file(object)) return "missing object " + name;
  if (!native_update::file_matches(object, description)) return "length or digest mismatch of " + name;
  return "";
}

}  // namespace

json make_delta_patches(const std::vector<ReleaseFile>& files, const json& entries, const std::vector<fs::path>& earlier,
                        IncomingObjects& objects, const fs::path& repository) {
  // The sorted key gives the document its order, and lets releases that share the same old content
  // share one patch.
  std::map<std::pair<std::string, std::string>, json> patches;  // by path and source digest
  std::uint64_t patched_bytes = 0, patch_bytes = 0;
  for (const fs::path& directory : earlier) {
    std::map<std::string, ReleaseFile> before;
    for (ReleaseFile& file : list_release_files(directory)) before.emplace(file.path, std::move(file));
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto source = before.find(files[i].path);
      if (source == before.end() || source->second.size > native_update::kMaxPatchedFileSize ||
          files[i].size > native_update::kMaxPatchedFileSize) {
        continue;
      }
      const std::string source_digest = native_update::sha256_file_hex(source->second.source);
      // Entries are matched by position, so they must stay in the order of the files.
      const json& target = entries.at(i);
      // An equal digest means the file did not change. Both tests come before the encoding to
      // spare that work.
      if (source_digest == target.at("sha256") || patches.contains({files[i].path, source_digest})) continue;
      const std::string patch = native_update::make_patch(read_whole(source->second.source), read_whole(files[i].source));
      if (!pays(patch.size(), files[i].size)) continue;
      // The source is stored only once its patch has paid. It was read separately for the digest,
      // so a different digest from add shows that the file changed in between.
      if (!fs::exists(repository / "objects" / source_digest) &&
          objects.add(source->second.source, source->second.size) != source_digest) {
        throw Error("Release file changed while it was published: " + source->second.source.string());
      }
      const std::string patch_digest = objects.add_bytes(patch);
      patches[{files[i].path, source_digest}] = native_update::patch_entry(
          files[i].path, native_update::size_and_digest(source->second.size, source_digest),
          native_update::size_and_digest(files[i].size, target.at("sha256").get<std::string>()),
          native_update::size_and_digest(patch.size(), patch_digest));
      // A target counts once for each source: 100000 bytes reached by patches of 20000 and 30000
      // are reported as 50000 in place of 200000.
      patched_bytes += files[i].size;
      patch_bytes += patch.size();
    }
  }
  json list = json::array();
  for (auto& [key, patch] : patches) list.push_back(std::move(patch));
  if (!list.empty()) {
    std::cout << "Patches for " << count_of(list.size(), "file") << ": " << patch_bytes << " bytes in place of " << patched_bytes
              << "\n";
  }
  return list;
}

std::string check_patch(const fs::path& repository, const json& patch) {
  const fs::path objects = repository / "objects";
  const json& source = patch.at("source");
  const json& target = patch.at("target");
  const json& description = patch.at("patch");
  // Checked before decoding, so that a missing or damaged object is named as such instead of
  // surfacing as a failed patch.
  for (const json* object : {&description, &source}) {
    std::string problem = check_object(objects / object->at("sha256").get<std::string>(), *object);
    if (!problem.empty()) return problem;
  }
  try {
    native_update::platform::MappedFile mapped;
    if (!native_update::platform::map_file_for_reading(objects / source.at("sha256").get<std::string>(), &mapped)) {
      native_update::raise_windows_error("Read patch source");
    }
    native_update::platform::Sha256 hash;
    if (hash.start() != native_update::platform::Sha256::Start::ok) throw Error("SHA-256 unavailable");
    // The target in memory, as the decoder's history was before: the check
    // runs on the publisher's machine, once per patch.
    std::string made(native_update::read_unsigned(target, "size"), '\0');
    native_update::PatchDecoder decoder(mapped.bytes(), made);
    // Output is hashed block by block in the order the decoder emits it; nothing is written to
    // disk.
    const native_update::PatchOutput output = [&](std::string_view block) {
      if (!hash.update(block.data(), block.size())) throw Error("SHA-256 failed");
    };
    decoder.feed(read_whole(objects / description.at("sha256").get<std::string>()), output);
    // Must precede the end of the hash, since finish may still pass blocks to the same output.
    decoder.finish(output);
    native_update::platform::Sha256::Digest digest{};
    if (!hash.finish(&digest)) throw Error("SHA-256 failed");
    if (native_update::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) !=
        target.at("sha256")) {
      throw Error("Patched file hash mismatch");
    }
  } catch (const Error& failure) {
    // Only Error becomes a returned problem; a JSON exception from a malformed entry still reaches
    // the caller.
    return "patch objects/" + description.at("sha256").get<std::string>() + " does not make objects/" +
           target.at("sha256").get<std::string>() + ": " + failure.what();
  }
  return "";
}

}  // namespace corvellium_publish
