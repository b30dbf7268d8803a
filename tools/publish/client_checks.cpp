/*
 * Runs the client's own checks on publisher documents and words their failures so that the entry
 * at fault can be found. A catalog is judged first as a whole and then candidate by candidate; a
 * bridge policy is judged by asking the client's selection for each source. The bridge checks need
 * a directory with a trust root, which AnchorInstallation sets up below the temporary directory.
 * Failures are raised as exceptions, so a normal return means that the checks passed.
 */
#include "client_checks.h"

#include <unordered_set>

#include "engine/layered_selection.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "layered/bridge_policy.h"
#include "layered/tracks.h"
#include "release_directory.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

// As an installation's active pointer holds it, so that the client's
// comparison with the whole pointer can match.
bool is_release_identity(const json& value) {
  // Four members in all, with these four present, leaves no room for an extra one. The sequence
  // must be held as an unsigned number: 7 read from a file passes, -7 and 7.0 do not.
  return value.is_object() && value.size() == 4 && value.contains("release_id") && value["release_id"].is_string() &&
         value.contains("version") && value["version"].is_string() && value.contains("sequence") &&
         value["sequence"].is_number_unsigned() && value.contains("data_epoch") && value["data_epoch"].is_string();
}

// Called while another failure is being reported, so a wrong type at any level gives the fixed
// text instead of a second exception.
std::string release_id_of(const json& source) {
  const json manifest = source.is_object() ? source.value("manifest", json()) : json();
  const json id = manifest.is_object() ? manifest.value("release_id", json()) : json();
  return id.is_string() ? id.get<std::string>() : "no release id";
}

// The line naming the member of a candidate's compatibility that installations refuse.
std::string compatibility_fault(const json& candidate) {
  const json& compatibility = candidate.at("compatibility");
  const json track = compatibility.value("track", json());
  if (!track.is_string() || !native_update::is_known_track(track.get<std::string>())) {
    return "\ncompatibility.track is not a known track: " + track.dump() + " (known: " +
           native_update::known_tracks_text() + ")";
  }
  if (!native_update::has_member(compatibility, "source_tracks")) {
    return "\ncompatibility.source_tracks is missing: the tracks whose installations may take this release";
  }
  // Reached by elimination: the track is known and source_tracks is present, so what remains is
  // its form.
  return "\ncompatibility.source_tracks must be an array of track names, not " + compatibility["source_tracks"].dump();
}

// Raises "Invalid component source policy" naming what of `source_releases`
// is not a list of release identities.
void check_source_releases(const json& entry) {
  const char* const fixed = "Invalid component source policy";
  if (!native_update::has_member(entry, "source_releases") || !entry["source_releases"].is_array()) {
    throw Error(std::string(fixed) +
                "\nsource_releases (the --source-releases file) must be an array of release identities");
  }
  std::size_t number = 0;
  for (const json& identity : entry["source_releases"]) {
    ++number;
    if (!is_release_identity(identity)) {
      throw Error(std::string(fixed) + "\nsource_releases entry " + std::to_string(number) +
                  " must hold exactly release_id, version, sequence (a number) and data_epoch: " + identity.dump());
    }
  }
}

}  // namespace

AnchorInstallation::AnchorInstallation(const json& anchor)
    : root_(fs::temp_directory_path() / ("corvellium-publish-" + native_update::random_identifier())) {
  native_update::write_json_file(root_ / "trust" / "root.json", anchor);
}

AnchorInstallation::~AnchorInstallation() {
  // The overload with an error code is needed here, since an exception leaving a destructor would
  // end the program.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void check_document_size(const json& document, const std::string& name) {
  const std::size_t size = native_update::serialise_json(document).size();
  // A document of exactly the limit passes; 8388609 bytes is the first size refused.
  if (size > native_update::kJsonLimit) {
    throw Error(name + " is " + std::to_string(size) + " bytes, over the " + std::to_string(native_update::kJsonLimit) +
                " bytes (8 MiB) installations accept");
  }
}

void check_catalog(const json& catalog, const std::string& track, const std::string& channel) {
  const std::string platform = native_update::optional_text(catalog, "platform");
  native_update::check_layered_catalog(catalog, track, platform, channel);
  // Declared outside the loop, so that all candidates are checked with one common set and not a
  // fresh one each.
  std::unordered_set<std::uint64_t> seen;
  for (const json& candidate : catalog["candidates"]) {
    // This stands outside the try block, so its failures go on as they are, without the release id
    // added below.
    validate_release(candidate, platform, channel);
    try {
      native_update::check_catalog_candidate(candidate, platform, channel, kVersionsDirectory, seen);
    } catch (const std::exception& failure) {
      const std::string text = failure.what();
      throw Error(text + ": " + native_update::optional_text(candidate, "release_id") +
                  (text == "Invalid compatibility policy" ? compatibility_fault(candidate) : ""));
    }
  }
}

void check_bridge_entry(const json& entry, const std::string& platform) {
  native_update::check_bridge_entry(entry, platform, kVersionsDirectory);
  check_source_releases(entry);
}

void check_bridge_sources(const fs::path& installation, const fs::path& component, const json& bridge) {
  std::size_t number = 0;
  for (const json& source : bridge.at("sources")) {
    ++number;
    try {
      const json selected = native_update::select_bridge_source(
          installation, component, bridge, native_update::release_identity(source.at("manifest")), false);
      // Suppose entries 1 and 3 name the same release with different tracks, and the selection
      // returns entry 1. The comparison then fails for entry 3, which is reported as number 3.
      // Entries equal in every member pass.
      if (selected != source) throw Error("an earlier source approves the same release");
    } catch (const std::exception& failure) {
      throw Error("Bridge source " + std::to_string(number) + " (" + release_id_of(source) + ") cannot be selected: " +
                  failure.what());
    }
  }
}

json check_bridge_component(const fs::path& installation, const fs::path& component, const json& source_releases) {
  // The list is wrapped in an object because the check reads a member of that name. It runs first,
  // so the selection below gets well-formed identities.
  check_source_releases({{"source_releases", source_releases}});
  json bridge = native_update::verify_bridge_component(installation, component);
  for (const json& identity : source_releases) {
    // Called for its exception alone; the source it returns is not needed.
    native_update::select_bridge_source(installation, component, bridge, identity, false);
  }
  return bridge;
}

}  // namespace corvellium_publish
