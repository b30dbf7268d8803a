/*
 * Decides whether a parsed release manifest is acceptable, testing the identity fields first and
 * then walking the file list once. The release id is used as a directory name only after the
 * identity check has accepted its form. During the walk, upper-cased file paths and directories
 * collect in two containers, so each entry is compared with all earlier ones regardless of letter
 * case. The first broken rule throws, and nothing is returned or changed.
 */
#include "signing/release_manifest.h"

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/errors.h"
#include "foundation/identifiers.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/text.h"
#include "signing/metadata_fields.h"

namespace native_update {
namespace {

constexpr std::size_t kMaxVersionLength = 64;
constexpr std::size_t kMaxNotesBytes = 32768;
constexpr std::size_t kMaxFiles = 20000;
constexpr std::uint64_t kMaxReleaseBytes = 16ull * 1024 * 1024 * 1024;

// The upper-case form under which Windows would treat two paths as one.
std::u16string comparable_path(std::string_view path) {
  std::u16string upper;
  if (!platform::upper_case(to_utf16(path), &upper)) raise_windows_error("Upper-case release path");
  return upper;
}

void check_identity(const json& manifest, std::string_view platform, std::string_view channel) {
  const bool matches = read_unsigned(manifest, "schema_version") == 1 &&
                       optional_text(manifest, "platform") == platform &&
                       optional_text(manifest, "channel") == channel;
  if (!matches) throw Error("Release platform/channel/schema mismatch");

  const std::string release_id = optional_text(manifest, "release_id");
  const std::string data_epoch = optional_text(manifest, "data_epoch");
  const std::uint64_t sequence = read_unsigned(manifest, "sequence");
  if (!is_release_identifier(release_id) || !is_release_identifier(data_epoch) || sequence == 0) {
    throw Error("Invalid release identity/sequence");
  }

  // The member is optional. With protocol level 2 a manifest asking for 0, 1 or 2 passes and one
  // asking for 3 is refused.
  if (has_member(manifest, "min_updater") && read_unsigned(manifest, "min_updater") > kUpdaterProtocolLevel) {
    throw Error("A newer native updater is required");
  }

  // Three dot-separated numbers without leading zeros: 1.10.0 matches, 1.02.0 and 1.2 do not.
  static const std::regex version_pattern("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)");
  const std::string version = required_text(manifest, "version");
  // The pattern sets no bound on the digits, so the length is tested first and the regex never
  // runs on more than 64 characters.
  if (version.size() > kMaxVersionLength || !std::regex_match(version, version_pattern)) {
    throw Error("Invalid application version");
  }

  if (optional_text(manifest, "notes").size() > kMaxNotesBytes) throw Error("Release notes too large");
}

void check_files(const json& files, const std::filesystem::path& version_directory) {
  if (!files.is_array() || files.empty() || files.size() > kMaxFiles) throw Error("Invalid release file count");

  std::unordered_set<std::u16string> file_paths;
  // Each directory's upper-case form, with its spelling: on a file system
  // that ignores case two spellings are one directory, whose files a version
  // directory could then never be checked against.
  std::unordered_map<std::u16string, std::string> directories;
  file_paths.reserve(files.size());
  std::uint64_t total = 0;
  for (const json& entry : files) {
    const std::string path = required_text(entry, "path");
    // Only the rules' verdict matters; the joined path is dropped (and
    // inspected where it is used).
    join_relative_lexically(version_directory, path);

    std::u16string upper = comparable_path(path);
    // The second lookup catches a file named like a directory of an earlier entry, such as
    // "Lib/a.dll" followed by "lib".
    if (file_paths.contains(upper) || directories.contains(upper)) throw Error("Duplicate/colliding release paths");
    // Upper-casing keeps every "/" where it is: the n-th one of `upper` is
    // the n-th one of `path`.
    std::size_t spelled = std::string::npos;
    // Visits every parent directory of the file: "a/b/c.dll" yields "A" and then "A/B".
    for (std::size_t slash = upper.find(u'/'); slash != std::u16string::npos; slash = upper.find(u'/', slash + 1)) {
      // `spelled` starts as npos, and npos + 1 wraps to 0, so the first search begins at the start
      // of `path`.
      spelled = path.find('/', spelled + 1);
      std::u16string directory = upper.substr(0, slash);
      // The reverse order of the collision above: file "lib" came first and "lib/a.dll" follows.
      // Together the two tests make the order of entries irrelevant.
      if (file_paths.contains(directory)) throw Error("File/directory collision");
      // An existing key keeps the spelling first seen. After "Lib/a.dll", "Lib/b.dll" passes the
      // comparison below and "lib/b.dll" fails it.
      const auto [known, added] = directories.try_emplace(std::move(directory), path.substr(0, spelled));
      if (!added && known->second.compare(0, std::string::npos, path, 0, spelled) != 0) {
        throw Error("Release directories differ only in letter case");
      }
    }
    file_paths.insert(std::move(upper));

    // Called only for its exceptions: the digest must be 64 hexadecimal digits, and the decoded
    // bytes are dropped.
    decode_hex_exact(required_text(entry, "sha256"), 32);
    // Compared against what is left so the sum can never overflow.
    const std::uint64_t size = read_unsigned(entry, "size");
    // `total` never exceeds the limit, so the subtraction cannot wrap. A release of exactly 16 GiB
    // still passes.
    if (size > kMaxReleaseBytes - total) throw Error("Release exceeds size limit");
    total += size;
  }

  // The set holds whole upper-cased paths, so any letter case matches, but a copy in a
  // subdirectory does not count.
  if (!file_paths.contains(u"GUI.EXE") || !file_paths.contains(u"CORVELLIUMCLI.EXE")) {
    throw Error("Release is missing application entrypoints");
  }
}

}  // namespace

std::string release_manifest_name(const json& manifest) {
  // Copes with a manifest that is no object or whose id is no text, because the name is built
  // before anything has been checked.
  const json id = manifest.is_object() ? manifest.value("release_id", json()) : json();
  return "release manifest" + (id.is_string() ? " " + id.get<std::string>() : std::string());
}

void validate_release_manifest(const json& manifest, std::string_view platform, std::string_view channel,
                               const std::filesystem::path& versions_directory) {
  reading_document(release_manifest_name(manifest), [&] {
    check_identity(manifest, platform, channel);
    const json& files = manifest.at("files");
    check_files(files, join_relative(versions_directory, required_text(manifest, "release_id")));
  });
}

}  // namespace native_update
