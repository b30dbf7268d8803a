/*
 * Decides whether a release may be bridged by an updater component, and under which signed source
 * entry. verify_bridge_component goes first: it checks the policy's signatures against the
 * installation's trust root, compares the component directory with the policy's file list in both
 * directions, and returns the bridge object. select_bridge_source takes that object, finds the
 * entry with the given identity, and checks its manifest, track and schema. It checks no signature
 * itself, so its `bridge` has to come from the first call.
 */
#include "layered/bridge_policy.h"

#include <regex>
#include <string>
#include <system_error>
#include <unordered_set>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "layered/tracks.h"
#include "signing/envelope.h"
#include "signing/release_manifest.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxSources = 128;
constexpr const char* kPolicyFile = "bridge-policy.json";
constexpr const char* kRuntimeIntegrityFile = "runtime-integrity.json";

using PathSet = std::unordered_set<std::string>;

// A root is trusted only as a well-formed envelope that its own root keys sign.
json read_trust_root(const fs::path& root) {
  json trust_root = read_json_file(join_relative(root, "trust/root.json"));
  check_signed_envelope(trust_root, "root", false);
  verify_role_signatures(trust_root, trust_root, "root");
  return trust_root;
}

void check_bridge_members(const json& bridge) {
  // A missing schema_version reads as 0 and is refused below. Each has_member test must stay ahead
  // of the lookup it guards, because operator[] on a const json object is undefined for a missing
  // key.
  const std::int64_t schema_version = optional_integer(bridge, "schema_version", 0);
  const bool valid = (schema_version == 2 || schema_version == 3) && optional_text(bridge, "kind") == "updater_bridge" &&
                     has_member(bridge, "sources") && bridge["sources"].is_array() && !bridge["sources"].empty() &&
                     bridge["sources"].size() <= kMaxSources && has_member(bridge, "files") &&
                     bridge["files"].is_array();
  if (!valid) throw Error("Invalid signed bridge policy");
}

// Every listed file must be present with its signed size and digest, and
// listed once. Returns the listed paths.
PathSet check_listed_files(const fs::path& component_dir, const json& files) {
  PathSet listed;
  for (const json& entry : files) {
    const std::string path = entry.at("path").get<std::string>();
    // A repeated path is refused even when both entries carry the same digest.
    if (listed.contains(path) || !file_matches(join_relative(component_dir, path), entry)) {
      throw Error("Bridge component differs from publisher inventory");
    }
    listed.insert(path);
  }
  for (const LauncherPair& launcher : kLauncherTable) {
    if (!listed.contains(std::string(launcher.release_path))) throw Error("Bridge is missing a signed native component");
  }
  // These two lie at the top of the component directory: the table's
  // native-update/CorvelliumCli.exe does not stand in for CorvelliumCli.exe.
  if (!listed.contains("gui.exe") || !listed.contains("CorvelliumCli.exe")) {
    throw Error("Bridge is missing a signed probe entrypoint");
  }
  return listed;
}

std::string inventory_path(const fs::path& component_dir, const fs::path& file) {
  std::string relative = path_to_utf8(file.lexically_relative(component_dir));
  // The inventory is compared as text with forward slashes, so native-update\Corvellium.exe has to
  // become native-update/Corvellium.exe to be found in it.
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return relative;
}

// A file the publisher did not sign could be loaded by the component's
// programs, so nothing beyond the inventory may lie in the directory.
void check_no_unlisted_files(const fs::path& component_dir, const PathSet& listed) {
  std::error_code error;
  fs::recursive_directory_iterator entry(component_dir, error);
  const char* operation = "recursive_directory_iterator::recursive_directory_iterator";
  // The error is tested before the end on every pass, so a walk that breaks off is raised instead
  // of passing for a complete one. The first pass sees the constructor's error, later ones that of
  // increment, and `operation` names whichever it was.
  for (const fs::recursive_directory_iterator end;; entry.increment(error)) {
    if (error) throw fs::filesystem_error(operation, component_dir, error);
    operation = "recursive_directory_iterator::operator++";
    if (entry == end) return;
    inspect_installation_path(entry->path());
    std::error_code status_error;
    const fs::file_status status = entry->status(status_error);
    // An entry that has vanished since it was listed is not an error; it is no regular file, so
    // the next test skips it.
    if (status_error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("directory_entry::status", entry->path(), status_error);
    }
    // Directories are skipped only as entries; the iterator still descends into them and their
    // files are checked.
    if (!fs::is_regular_file(status)) continue;
    const std::string path = inventory_path(component_dir, entry->path());
    if (!listed.contains(path) && !is_unlisted_component_file(path)) {
      throw Error("Unlisted file in bridge component directory");
    }
  }
}

// A legacy beta such as 2.5.1-beta.3 is validated as 2.5.1; any other
// pre-release form is validated as written (and refused).
json with_release_version(const json& manifest) {
  // The whole text has to match: 2.5.1-beta.3 is cut at its first hyphen to 2.5.1, while
  // 2.5.1-beta and 2.5.1-rc.1 stay as they are. Only the copy changes, so identity comparisons
  // still see the full version.
  static const std::regex beta_version("[0-9]+\\.[0-9]+\\.[0-9]+-beta\\.[0-9]+");
  json copy = manifest;
  const json& version = manifest.at("version");
  if (version.is_string()) {
    const std::string text = version.get<std::string>();
    if (std::regex_match(text, beta_version)) copy["version"] = text.substr(0, text.find('-'));
  }
  return copy;
}

}  // namespace

// The policy holds the file list and so cannot list its own digest. Paths are compared whole, so a
// file of either name in a subdirectory still has to be listed.
bool is_unlisted_component_file(std::string_view path) { return path == kPolicyFile || path == kRuntimeIntegrityFile; }

// Two releases count as the same only when all four members are equal as JSON, so a sequence of 5
// differs from "5". A missing member raises.
json release_identity(const json& manifest) {
  return {{"release_id", manifest.at("release_id")},
          {"version", manifest.at("version")},
          {"sequence", manifest.at("sequence")},
          {"data_epoch", manifest.at("data_epoch")}};
}

json verify_bridge_component(const fs::path& root, const fs::path& component_dir) {
  const json trust_root = read_trust_root(root);
  const json policy = read_json_file(join_relative(component_dir, kPolicyFile));
  check_signed_envelope(policy, "targets", false);
  verify_role_signatures(policy, trust_root, "targets");

  // The bridge object is read only after the signatures hold, and its shape is checked before the
  // file list is used.
  json bridge = policy["signed"].at("bridge");
  check_bridge_members(bridge);
  const PathSet listed = check_listed_files(component_dir, bridge.at("files"));
  check_no_unlisted_files(component_dir, listed);
  return bridge;
}

json select_bridge_source(const fs::path& root, const fs::path& component_dir, const json& bridge,
                          const json& identity, bool verify_files) {
  const json* selected = nullptr;
  for (const json& source : bridge.at("sources")) {
    // `identity` needs exactly the members release_identity returns; an extra one would make it
    // unequal to every source. The first match wins.
    if (release_identity(source.at("manifest")) == identity) {
      selected = &source;
      break;
    }
  }
  if (selected == nullptr) {
    throw Error("This source release is not approved for automatic bridging: " + optional_text(identity, "release_id"));
  }
  const json& source = *selected;

  // A source can keep its manifest in a component file; the one inside the source then serves to
  // find the entry, and the file must carry the same identity.
  const json manifest = has_member(source, "manifest_path")
                            ? read_json_file(join_relative(component_dir, required_text(source, "manifest_path")))
                            : source["manifest"];
  if (release_identity(manifest) != identity) throw Error("Signed source inventory identity mismatch");

  // Missing members become null and fail the tests below, which gives the compatibility error
  // instead of a JSON exception.
  const json track = source.value("track", json());
  const json schema = source.value("schema", json());
  const bool known_track = track.is_string() && is_known_track(track.get<std::string>());
  // A non-negative integer can be stored as signed or unsigned, so both forms are accepted: 0
  // passes, -1 and 1.0 do not.
  const bool schema_valid = schema.is_number_unsigned() || (schema.is_number_integer() && schema.get<std::int64_t>() >= 0);
  if (!known_track) throw Error("Unsupported bridge source compatibility" + unknown_track_line(track));
  if (!schema_valid) throw Error("Unsupported bridge source compatibility");

  // The channel is the manifest's own, so this call does not tie the source to a particular
  // channel; the platform is fixed.
  validate_release_manifest(with_release_version(manifest), "windows-x64", required_text(manifest, "channel"),
                            join_relative(root, "versions"));

  // Hashes the installed release: gui.exe of release r1 is looked for at versions/r1/gui.exe.
  // Unlike the component check, this one does not look for files beyond the manifest.
  if (verify_files) {
    const std::string version_dir = "versions/" + required_text(manifest, "release_id") + "/";
    for (const json& entry : manifest.at("files")) {
      const std::string path = required_text(entry, "path");
      if (!file_matches(join_relative(root, version_dir + path), entry)) {
        throw Error("Original application differs from signed source inventory: " + path);
      }
    }
  }
  // The entry as the policy holds it: a manifest read through manifest_path is not put into it.
  return source;
}

}  // namespace native_update
