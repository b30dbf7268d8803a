/*
 * Turns the stored layered state into a checked one that also carries the present track, throwing
 * at the first check that fails. Protocol and starting track are tested before the bridge
 * component is verified, and the `bridge` object which that verification returns is then the
 * measure for the state's source and the installed launchers. Only then does the active pointer
 * decide whether the starting track stands or installed_track must prove the track.
 */
#include "layered/layered_state.h"

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "layered/bridge_policy.h"
#include "layered/release_hashes.h"
#include "layered/tracks.h"

namespace native_update {
namespace {

// The layered state's source must be one the signed policy approves, on the
// track the state says it started on.
void check_source_approved(const json& bridge, const json& state, const std::string& initial_track) {
  const json& source = state.at("source");
  // Identity and track must match within one entry. The identity is compared as a whole JSON
  // value, so an extra member in `source` matches nothing.
  for (const json& entry : bridge.at("sources")) {
    if (release_identity(entry.at("manifest")) == source && entry.at("track").get<std::string>() == initial_track) return;
  }
  throw Error("Local application track differs from signed bridge policy");
}

// Looks each launcher up under its release_path but checks the file at its target below the root,
// the installed copy.
void check_installed_launchers(const InstallationContext& context, const json& bridge) {
  const json& files = bridge.at("files");
  for (const LauncherPair& launcher : kLauncherTable) {
    const json* listed = nullptr;
    for (const json& entry : files) {
      if (entry.at("path") == launcher.release_path) listed = &entry;
    }
    // verify_bridge_component guarantees the entry; the check stays total.
    if (listed == nullptr || !file_matches(join_relative(context.root, launcher.target), *listed)) {
      throw Error("Installed layered component differs from signed inventory");
    }
  }
}

bool same_identity(const json& record, const json& active) {
  for (const char* member : {"release_id", "version", "sequence", "data_epoch"}) {
    // Indexing a const JSON object with a missing key is undefined, so presence is tested first; a
    // member missing from both sides is a mismatch.
    if (!has_member(record, member) || !has_member(active, member) || record[member] != active[member]) return false;
  }
  return true;
}

// The track of the active layered release, proved by its native-release
// record and, for a track change, by the identity pin the selection wrote.
std::string installed_track(const InstallationContext& context, const json& active, const std::string& initial_track) {
  const std::string release_id = required_text(active, "release_id");
  const json record = read_json_file(join_relative(context.root, "state/native-releases/" + release_id + ".json"));
  if (!same_identity(record, active) || !has_member(record, "compatibility")) {
    throw Error("Unrecognized layered application");
  }
  std::string track = optional_text(record["compatibility"], "track");
  if (!is_known_track(track)) throw Error("Invalid installed application track" + unknown_track_line(track));

  const std::filesystem::path pin_path = identity_pin_path(context, release_id);
  if (path_exists(pin_path)) {
    const json pin = read_json_file(pin_path);
    // The sequence must agree, but either hash will do: a record whose channel went from beta to
    // stable no longer gives the pin's `hash`, yet still gives its `release_hash`.
    const bool matches = read_unsigned(pin, "sequence") == read_unsigned(active, "sequence") &&
                         (optional_text(pin, "hash") == descriptor_hash(record) ||
                          optional_text(pin, "release_hash") == release_hash(record));
    if (!matches) throw Error("Installed application policy differs from verified release");
  } else if (track != initial_track) {
    // Without a pin only the starting track passes: a start on legacy251 and a record saying
    // current end here.
    throw Error("Legacy compatibility helper cannot authorize a track change");
  }
  return track;
}

}  // namespace

json load_layered_state(const InstallationContext& context) {
  json state = read_state_or_empty(context, kLayeredStateFile);
  if (state.empty()) return state;
  const std::string name = path_to_utf8(join_relative(context.root, kLayeredStateFile));
  const std::string initial_track = reading_document(name, [&] {
    std::string track = optional_text(state, "initial_track");
    if (optional_integer(state, "protocol", 0) != 2) throw Error("Invalid layered installation");
    if (!is_known_track(track)) {
      // value() keeps a track that is no text as it was written and gives null for a missing one,
      // so the message can say "Track null".
      throw Error("Invalid layered installation" + unknown_track_line(state.value("initial_track", json())));
    }
    return track;
  });
  const std::string bridge_id = reading_document(name, [&] { return required_text(state, "bridge_id"); });

  const json bridge = verify_bridge_component(context.root, join_relative(context.root, "versions/" + bridge_id));
  check_source_approved(bridge, state, initial_track);
  check_installed_launchers(context, bridge);

  const json active = read_active_pointer(context);
  state["track"] = initial_track;
  // While the pointer still equals the source, no native-release record is read.
  if (active == state.at("source")) return state;
  state["track"] = installed_track(context, active, initial_track);
  return state;
}

}  // namespace native_update
