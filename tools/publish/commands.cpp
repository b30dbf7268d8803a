/*
 * Carries out the publisher's commands, from making a repository to publishing releases, editing
 * catalogs, signing bridge policies, rotating the root and refreshing channels. Releases and
 * catalogs share one path: current_target reads what a channel serves, checked_catalog judges the
 * new candidate list, and publish_target changes one target while the others stay. Commands that
 * publish content build and check it in memory first. New keys are saved before a root that names
 * them is published, and release objects are committed before the metadata that refers to them.
 */
#include "commands.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "layered/bridge_policy.h"
#include "client_checks.h"
#include "delta_patches.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "layered/release_hashes.h"
#include "layered/tracks.h"
#include "options.h"
#include "publishing/repository_documents.h"
#include "release_directory.h"
#include "repository.h"
#include "signing/delta_document.h"
#include "signing/envelope.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxCandidates = 128;
const char* const kCatalogName = "catalog.json";
const char* const kReleaseName = "release.json";
const char* const kBridgeKind = "updater_bridge";
const std::vector<std::string> kOnlineRoles = {"targets", "snapshot", "timestamp"};
const std::vector<std::string> kClientChannels = {"stable", "beta", "win7"};

// There is at least one part even for an empty text, which lets init take the first channel
// without a test. "stable,beta" gives two parts, and "stable," gives "stable" and an empty one.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The target document `name` the channel serves now, or null.
json current_target(const Repository& repository, const fs::path& base, const std::string& channel,
                    const std::string& name) {
  const json targets = repository.read_channel(base, channel).target_map();
  const std::string key = native_update::target_name(channel, name);
  // Null means that the channel has no such target yet; callers take it as an empty catalog, a
  // first release or a missing bridge entry.
  if (!targets.contains(key)) return nullptr;
  // The target's file name is made from its digest, so the target map has to be read first to find
  // which file is current.
  const std::string digest = targets[key].at("hashes").at("sha256").get<std::string>();
  return native_update::read_json_file(base / native_update::target_file(channel, digest, name));
}

// Publishes `document` as the channel's target `name`, keeping its other
// targets. With `delta`, the channel's delta document becomes it, or goes
// when it is null: one left from an earlier release would only cost every
// installation a request.
void publish_target(Repository& repository, const fs::path& base, const std::string& channel,
                    const std::string& name, const json& document, const KeyRing& keys, const Lifetimes& lifetimes,
                    const json* delta = nullptr) {
  // The whole map is handed to publish, so the copy starts from the current entries; one missing
  // from it would no longer be listed.
  json targets = repository.read_channel(base, channel).target_map();
  targets[native_update::target_name(channel, name)] = repository.put_target(base, channel, name, document);
  // A null pointer and a JSON null mean different things here. A catalog edit passes no pointer
  // and leaves the delta entry alone; a release without patches passes a JSON null, and the entry
  // goes.
  if (delta != nullptr) {
    const std::string key = native_update::target_name(channel, native_update::kDeltaDocumentName);
    if (delta->is_null()) {
      targets.erase(key);
    } else {
      targets[key] = repository.put_target(base, channel, native_update::kDeltaDocumentName, *delta);
    }
  }
  repository.publish(base, channel, targets, keys, lifetimes);
}

json catalog_candidates(const Repository& repository, const std::string& track, const std::string& channel) {
  const json catalog = current_target(repository, repository.track_base(track), channel, kCatalogName);
  // A track without a catalog counts as one with no candidates, so its first release needs no case
  // of its own.
  return catalog.is_null() ? json::array() : catalog.at("candidates");
}

// One of the classic channels the repository was made with: a channel
// option never creates a channel, nor names a directory outside it.
std::string repository_channel(const Repository& repository, const Options& options) {
  std::vector<std::string> made;
  for (const auto& [base, channel] : repository.channels()) {
    // channels() pairs each name with a base directory, and only names directly under the
    // repository count as classic.
    if (base == repository.path()) made.push_back(channel);
  }
  return one_of("channel", options.required("--channel"), made);
}

json read_document(const std::string& path) { return native_update::read_json_file(path); }

// --root-keys, else the key directory's name with "-root" beside it.
fs::path root_key_directory(const Options& options) {
  if (options.has("--root-keys")) return options.required("--root-keys");
  return default_root_key_directory(options.required("--keys"));
}

// The targets, snapshot and timestamp keys of `root` from --keys.
KeyRing online_keys(const Options& options, const json& root) {
  return KeyRing::load(options.required("--keys"), root, kOnlineRoles);
}

// Null is simply no bridge, so the result of current_target can be passed in without a test.
bool is_bridge(const json& release) {
  return release.is_object() && native_update::optional_text(release, "kind") == kBridgeKind;
}

// Layered installations refuse an origin whose classic beta holds no bridge
// entry, so no catalog is signed before it has one.
void require_bridge_entry(const Repository& repository) {
  // Classic beta is what is looked at, whatever channel the new catalog is meant for.
  if (!is_bridge(current_target(repository, repository.path(), "beta", kReleaseName))) {
    throw Error(
        "Layered origin without a bridge entry on classic beta\n"
        "Layered installations read classic beta as their bridge entry: publish an updater_bridge release there "
        "(release --channel beta --kind updater_bridge) before the first catalog");
  }
}

// The catalog of `candidates`, checked as every installation on the track
// will check it.
json checked_catalog(const std::string& track, const std::string& channel, const std::string& platform,
                     const json& candidates) {
  if (!native_update::is_known_track(track)) throw Error("Unknown track: " + track);
  // 128 candidates pass and 129 raise.
  if (candidates.size() > kMaxCandidates) throw Error("A catalog holds at most 128 candidates");
  // This must come before check_catalog: the text it builds for a refused compatibility policy
  // reads members of that object, so the object has to exist by then.
  for (const json& candidate : candidates) {
    if (!candidate.contains("compatibility") || !candidate["compatibility"].is_object()) {
      throw Error("Catalog candidate without compatibility: " + candidate.value("release_id", ""));
    }
  }
  json catalog = native_update::catalog_document(track, channel, platform, candidates);
  check_catalog(catalog, track, channel);
  return catalog;
}

void publish_catalog(Repository& repository, const std::string& track, const std::string& channel,
                     const json& catalog, const KeyRing& keys, const Lifetimes& lifetimes,
                     const json* delta = nullptr) {
  publish_target(repository, repository.track_base(track), channel, kCatalogName, catalog, keys, lifetimes, delta);
}

// The delta document as installations will check it, and small enough for
// them to fetch.
json checked_delta_document(const std::string& release_id, const json& patches) {
  json delta = native_update::delta_document(release_id, patches);
  native_update::check_delta_document(delta);
  // The size is taken from the serialised text, not from the number of patches, since one patch
  // entry can be longer than another; exactly the limit still passes.
  if (native_update::serialise_json(delta).size() > native_update::kJsonLimit) {
    throw Error("Delta document over 8 MiB: " + std::to_string(patches.size()) +
                " patches; name fewer --delta-from releases");
  }
  return delta;
}

std::string read_text(const std::string& path) {
  return native_update::read_file_bounded(path, native_update::kJsonLimit);
}

}  // namespace

// Creates the keys, the first root and the repository. Options and directories are all checked
// before the first key is created, so a misspelt role or a repeated channel raises while there is
// nothing to undo.
int init_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--root-keys", "--threshold", "--channels", "--expires"}, {});
  const fs::path path = options.positional(0, "repository directory");
  KeyRing online = KeyRing::empty(options.required("--keys"));
  KeyRing offline = KeyRing::empty(root_key_directory(options));
  // A directory that exists but is empty is accepted. Any content is refused, here and for the key
  // directories, so init does not write among the files of an earlier repository or key set.
  if (fs::exists(path) && !fs::is_empty(path)) throw Error("Repository directory is not empty: " + path.string());
  for (const KeyRing* keys : {&online, &offline}) {
    if (fs::exists(keys->directory()) && !fs::is_empty(keys->directory())) {
      throw Error("Key directory is not empty: " + keys->directory().string());
    }
  }
  // Neither directory need exist yet, which plain canonical would demand. The comparison still
  // sees that keys/../keys and keys are one directory, where comparing the texts would not.
  if (fs::weakly_canonical(online.directory()) == fs::weakly_canonical(offline.directory())) {
    throw Error("Root keys need a directory of their own: " + offline.directory().string());
  }
  const auto thresholds = parse_role_numbers(options.all("--threshold"));
  for (const auto& [role, threshold] : thresholds) {
    // Without this test a misspelt role would go unnoticed, because the loop that makes the keys
    // looks up just the names in kRoles.
    if (std::find(std::begin(native_update::kRoles), std::end(native_update::kRoles), role) ==
        std::end(native_update::kRoles)) {
      throw Error("Unknown role: " + role);
    }
    if (threshold == 0 || threshold > 128) throw Error("Threshold must be 1 to 128: " + role);
  }
  Lifetimes lifetimes;
  // The option sets the lifetime of the root alone; the other lifetimes keep their defaults.
  if (options.has("--expires")) lifetimes.root = parse_lifetime(options.required("--expires"));
  const std::vector<std::string> channels = split(options.value_or("--channels", "stable,beta,win7"), ',');
  std::set<std::string> named;
  for (const std::string& channel : channels) {
    // insert tells whether the name was new, so "stable,beta,stable" raises at its third part.
    if (!named.insert(one_of("channel", channel, kClientChannels)).second) {
      throw Error("Channel given twice: " + channel);
    }
  }

  std::vector<native_update::RoleKeys> roles;
  for (const char* role : native_update::kRoles) {
    const auto given = thresholds.find(role);
    // The threshold is also the number of keys made for the role. Without the option a role gets
    // one key and a threshold of 1; with targets=2 it gets two keys, and both are then needed to
    // sign.
    const std::uint64_t threshold = given == thresholds.end() ? 1 : given->second;
    KeyRing& keys = std::string(role) == "root" ? offline : online;
    native_update::RoleKeys entry{role, {}, threshold};
    for (std::uint64_t i = 0; i < threshold; ++i) entry.keys.push_back(keys.create(role));
    roles.push_back(entry);
  }
  // The front entry's keys sign the root, so this relies on root being the first name in kRoles.
  const json root = native_update::sign_envelope(native_update::root_content(1, expires_in(lifetimes.root), roles),
                                                 roles.front().keys);
  // Both sets of keys are saved before the repository is made. If saving fails, no repository
  // exists that depends on keys nobody holds.
  std::vector<KeyFile> saved = offline.save_new();
  for (KeyFile& key : online.save_new()) saved.push_back(std::move(key));
  Repository::create(path, root, channels, online, lifetimes);
  std::cout << "Created " << path.string() << " with root version 1; ship metadata/" << channels.front()
            << "/1.root.json as the installation's trust/root.json\n"
            << "Root keys in " << offline.directory().string()
            << ": keep them offline; rotate-root alone needs them\n";
  for (const KeyFile& key : saved) {
    std::cout << "  " << key.role << " key " << key.key_id << ": " << key.path.string() << "\n";
  }
  return 0;
}

// Publishes one release, as the channel's release document or, with --compatibility, as a
// candidate in a track's catalog. The manifest is checked once before the file digests are known,
// which finds most mistakes without reading large files, and again with them. Only then are the
// objects committed, the record written and the metadata published.
int release_command(const Arguments& arguments) {
  const Options options(arguments,
                        {"--keys", "--channel", "--platform", "--from", "--release-id", "--version", "--sequence",
                         "--data-epoch", "--kind", "--notes", "--compatibility", "--source-releases", "--min-updater",
                         "--delta-from"},
                        {});
  Repository repository(options.positional(0, "repository directory"));
  const KeyRing keys = online_keys(options, repository.root());
  const Lifetimes lifetimes;
  // The result is dropped; the call is there to raise on missing keys now, before the files are
  // read.
  for (const std::string& role : kOnlineRoles) keys.signers(repository.root(), role);
  const std::string channel = repository_channel(repository, options);

  json manifest = {{"schema_version", 1},
                   {"platform", options.value_or("--platform", "windows-x64")},
                   {"channel", channel},
                   {"release_id", options.required("--release-id")},
                   {"version", options.required("--version")},
                   {"sequence", options.unsigned_value("--sequence")},
                   {"data_epoch", options.required("--data-epoch")}};
  if (options.has("--kind")) manifest["kind"] = options.required("--kind");
  if (options.has("--notes")) manifest["notes"] = read_text(options.required("--notes"));
  if (options.has("--min-updater")) manifest["min_updater"] = options.unsigned_value("--min-updater");
  if (options.has("--compatibility")) manifest["compatibility"] = read_document(options.required("--compatibility"));
  if (options.has("--source-releases")) {
    manifest["source_releases"] = read_document(options.required("--source-releases"));
  }
  const std::vector<ReleaseFile> files = list_release_files(options.required("--from"));
  manifest["files"] = json::array();
  for (const ReleaseFile& file : files) {
    // The digests are filled in once the objects have been added. 64 characters is the length of a
    // SHA-256 digest in hex, so the form of the entries can be checked already.
    manifest["files"].push_back(native_update::file_entry(file.path, file.size, std::string(64, '0')));
  }
  validate_release(manifest, manifest["platform"], channel);

  const std::string release_id = manifest["release_id"];
  const std::uint64_t sequence = manifest["sequence"];
  // The two flags are independent: layered decides where the release is published, bridge which
  // further checks it has to pass.
  const bool layered = manifest.contains("compatibility");
  const bool bridge = is_bridge(manifest);
  if (bridge && !manifest.contains("source_releases")) {
    throw Error("A bridge release needs --source-releases, the releases it replaces");
  }
  // The rule starts with the first catalog; until the repository serves one, classic beta still
  // takes ordinary releases.
  if (channel == "beta" && !layered && !bridge && repository.serves_catalogs()) {
    throw Error("Classic beta holds the bridge entry of layered installations: only updater_bridge releases go there");
  }
  const std::string track = layered ? native_update::required_text(manifest["compatibility"], "track") : "";
  if (layered && !native_update::is_known_track(track)) throw Error("Unknown track: " + track);
  if (layered) require_bridge_entry(repository);
  json candidates = layered ? catalog_candidates(repository, track, channel) : json::array();
  // Becomes the highest sequence in the catalog, or that of the current release document. It stays
  // 0 when there is neither, so a first release needs at least 1. With candidates at 4 and 7, a
  // new sequence of 7 raises and 8 passes. Withdrawn candidates count as well.
  std::uint64_t last = 0;
  for (const json& candidate : candidates) {
    if (candidate.at("release_id") == release_id) throw Error("Release already in the catalog: " + release_id);
    last = std::max<std::uint64_t>(last, native_update::read_unsigned(candidate, "sequence"));
  }
  if (!layered) {
    const json current = current_target(repository, repository.path(), channel, kReleaseName);
    if (!current.is_null()) last = native_update::read_unsigned(current, "sequence");
  }
  if (sequence <= last) {
    throw Error("Sequence " + std::to_string(sequence) + " is not above the channel's last one, " +
                std::to_string(last));
  }
  if (bridge) {
    // This check is for the document classic beta itself will serve; a bridge with compatibility
    // goes into a catalog and is judged by checked_catalog instead.
    if (channel == "beta" && !layered) check_bridge_entry(manifest, manifest["platform"]);
    // The component is verified under the anchor, since its policy is signed with the anchor's
    // targets keys and not with those of the current root.
    const AnchorInstallation installation(repository.anchor());
    check_bridge_component(installation.root(), options.required("--from"), manifest["source_releases"]);
  }
  // Checked before the files are read, and again with their digests.
  if (layered) {
    // The manifest joins the list without its digests and is replaced through back() further down,
    // so nothing may be appended in between.
    candidates.push_back(manifest);
    checked_catalog(track, channel, manifest["platform"], candidates);
  }

  // The commit is held back until the checks below have passed, among them the comparison with an
  // earlier record of the same id.
  IncomingObjects objects(repository.path());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // manifest["files"] was filled from files in the same order, so one index names the same file
    // in both. Sorting or filtering either list in between would give files the wrong digests.
    manifest["files"][i]["sha256"] = objects.add(files[i].source, files[i].size);
  }
  validate_release(manifest, manifest["platform"], channel);
  std::vector<fs::path> earlier;
  for (const std::string& directory : options.all("--delta-from")) earlier.emplace_back(directory);
  // Stays null when no earlier release is named or no patch results, and publish_target then takes
  // the channel's old delta document away.
  json delta = nullptr;
  if (!earlier.empty()) {
    const json patches = make_delta_patches(files, manifest["files"], earlier, objects, repository.path());
    if (!patches.empty()) delta = checked_delta_document(release_id, patches);
  }
  json catalog;
  if (layered) {
    candidates.back() = manifest;
    catalog = checked_catalog(track, channel, manifest["platform"], candidates);
  }
  const fs::path record = repository.release_record(release_id);
  // The hash leaves out the channel and requires_beta, so a release may be published again on
  // another channel under its id. Any difference that the hash covers raises.
  if (fs::exists(record) &&
      native_update::release_hash(native_update::read_json_file(record)) != native_update::release_hash(manifest)) {
    throw Error("Release id already published with other content: " + release_id);
  }

  // The order matters: objects first, then the record, and the metadata last, so that
  // installations are not pointed to files that have yet to arrive.
  objects.commit();
  // An existing record has the same release hash by now and is kept, even if its channel differs
  // from the one being published.
  if (!fs::exists(record)) native_update::write_json_file(record, manifest);
  if (layered) {
    publish_catalog(repository, track, channel, catalog, keys, lifetimes, &delta);
  } else {
    publish_target(repository, repository.path(), channel, kReleaseName, manifest, keys, lifetimes, &delta);
  }
  std::cout << "Published " << release_id << " (" << count_of(files.size(), "file") << ") on " << channel
            << (layered ? " in the " + track + " catalog" : "") << "\n";
  return 0;
}

// Changes a copy of the served candidates and publishes the list in one step, so an unknown id in
// any option leaves the served catalog as it was.
int catalog_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--track", "--channel", "--platform", "--add", "--withdraw", "--remove"},
                        {});
  Repository repository(options.positional(0, "repository directory"));
  const KeyRing keys = online_keys(options, repository.root());
  const std::string track = options.required("--track");
  const std::string channel = repository_channel(repository, options);
  if (!native_update::is_known_track(track)) throw Error("Unknown track: " + track);
  require_bridge_entry(repository);
  json candidates = catalog_candidates(repository, track, channel);
  // Returns an index and not a reference, and searches on every call, because erasing an element
  // moves those behind it.
  const auto position = [&](const std::string& release_id) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].at("release_id") == release_id) return i;
    }
    throw Error("Release not in the catalog: " + release_id);
  };
  // The order gives combined options their meaning. Removing and adding an id renews its entry
  // from the record; withdrawing an id that is only now being added raises, as it is not in the
  // list yet.
  for (const std::string& release_id : options.all("--remove")) candidates.erase(position(release_id));
  for (const std::string& release_id : options.all("--withdraw")) candidates[position(release_id)]["withdrawn"] = true;
  for (const std::string& release_id : options.all("--add")) {
    const fs::path record = repository.release_record(release_id);
    if (!fs::exists(record)) throw Error("Release never published: " + release_id);
    // The withdrawn mark is set on the catalog entry and not in the record, so a release that was
    // withdrawn, removed and added again comes back without it.
    json candidate = native_update::read_json_file(record);
    // A promotion keeps the release hash, which leaves out both members, so
    // installations that pinned the Beta accept it.
    if (candidate.value("channel", "") != "stable" && channel == "stable" && candidate.contains("compatibility") &&
        candidate["compatibility"].is_object()) {
      candidate["compatibility"].erase("requires_beta");
    }
    candidate["channel"] = channel;
    // Ids added earlier in this loop are found too, so giving one twice raises.
    for (const json& existing : candidates) {
      if (existing.at("release_id") == release_id) throw Error("Release already in the catalog: " + release_id);
    }
    candidates.push_back(candidate);
  }
  const json catalog = checked_catalog(track, channel, options.value_or("--platform", "windows-x64"), candidates);
  // No delta is passed, so the delta document the channel serves stays as it is.
  publish_catalog(repository, track, channel, catalog, keys, Lifetimes{});
  std::cout << "Catalog " << track << "/" << channel << " published; candidates: " << candidates.size() << "\n";
  return 0;
}

// Builds the policy of a component directory, signs it and puts it there. What can be judged on
// the object alone comes first; the last check reads the directory as an installation does, so it
// needs the policy in place and has to be able to undo it.
int bridge_policy_command(const Arguments& arguments) {
  const Options options(arguments, {"--repo", "--keys", "--source", "--bootstrap-min-sequence", "--expires"},
                        {"--bootstrap-application"});
  const fs::path component = options.positional(0, "component directory");
  const Repository repository(options.required("--repo"));
  // Installations check the policy against the root they shipped with.
  const json anchor = repository.anchor();
  // Only the targets role is loaded, and from the anchor, so a policy may need a key that the
  // current root no longer lists.
  const KeyRing keys = KeyRing::load(options.required("--keys"), anchor, {"targets"});
  const std::vector<native_update::SigningKey> signers = keys.signers(anchor, "targets");

  json sources = json::array();
  for (const std::string& text : options.all("--source")) {
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) throw Error("Expected --source MANIFEST:TRACK:SCHEMA: " + text);
    if (!native_update::is_known_track(parts[1])) throw Error("Unknown track: " + parts[1]);
    sources.push_back({{"manifest", read_document(parts[0])},
                       {"track", parts[1]},
                       {"schema", static_cast<std::int64_t>(parse_role_numbers({"schema=" + parts[2]}).at("schema"))}});
  }
  json inventory = json::array();
  for (const ReleaseFile& file : list_release_files(component)) {
    // A digest of the policy inside the policy would be out of date as soon as the file was
    // written.
    if (file.path == "bridge-policy.json" || file.path == "runtime-integrity.json") continue;
    inventory.push_back(native_update::file_entry(file.path, file.size, native_update::sha256_file_hex(file.source)));
  }
  json bridge = {{"schema_version", 3}, {"kind", "updater_bridge"}, {"sources", sources}, {"files", inventory}};
  if (options.flag("--bootstrap-application")) bridge["bootstrap_application"] = true;
  if (options.has("--bootstrap-min-sequence")) {
    bridge["bootstrap_min_sequences"] = parse_role_numbers(options.all("--bootstrap-min-sequence"));
  }
  const AnchorInstallation installation(anchor);
  // Source errors raise here, while the directory still holds what it held before.
  check_bridge_sources(installation.root(), component, bridge);
  const std::int64_t lifetime = parse_lifetime(options.value_or("--expires", "365d"));
  const json policy = native_update::sign_envelope(
      native_update::bridge_policy_content(bridge, 1, expires_in(lifetime)), signers);

  // The client's own check of the component decides; a refused policy is taken back.
  const fs::path policy_path = component / "bridge-policy.json";
  const bool had_policy = fs::exists(policy_path);
  // The old text has to be read before the new policy replaces it. had_policy later decides
  // between writing that text back and removing the file.
  const std::string previous = had_policy ? read_text(policy_path.string()) : "";
  write_atomically(policy_path, native_update::serialise_json(policy));
  try {
    native_update::verify_bridge_component(installation.root(), component);
  } catch (...) {
    if (had_policy) {
      write_atomically(policy_path, previous);
    } else {
      fs::remove(policy_path);
    }
    // Rethrown after the rollback, so the command still fails with the client's reason.
    throw;
  }
  std::cout << "Signed " << policy_path.string() << ": " << count_of(inventory.size(), "file") << ", "
            << count_of(sources.size(), "source") << "\n";
  return 0;
}

// Makes the next root version from a copy of the current one and signs every channel again under
// it. Removals are applied first, then thresholds, then additions, and the resulting key counts
// are checked before a new key is made. The old root's signers and the new root's both sign, so
// that installations holding the old root can follow.
int rotate_root_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--root-keys", "--add-key", "--remove-key", "--threshold", "--expires"},
                        {});
  Repository repository(options.positional(0, "repository directory"));
  const json old_root = repository.root();
  KeyRing online = online_keys(options, old_root);
  fs::path root_keys = root_key_directory(options);
  if (!options.has("--root-keys") && !fs::exists(root_keys)) {
    // Repositories made before the root keys had a directory of their own.
    std::cerr << "warning: " << root_keys.string() << " does not exist; the root keys are read from "
              << options.required("--keys") << " (move them to a directory of their own and name it --root-keys)\n";
    root_keys = options.required("--keys");
  }
  KeyRing offline = KeyRing::load(root_keys, old_root, {"root"});
  json content = old_root["signed"];
  content["version"] = repository.root_version() + 1;
  content["expires"] = expires_in(parse_lifetime(options.value_or("--expires", "365d")));
  json& roles = content["roles"];

  const json anchor = repository.anchor();
  const json& anchor_targets = anchor["signed"].at("roles").at("targets").at("keyids");
  for (const std::string& key_id : options.all("--remove-key")) {
    bool found = false;
    // A key id may serve several roles and is taken out of each of them. found is set by any of
    // these, so the error is raised only when no role listed the id.
    for (auto& [role, entry] : roles.items()) {
      json kept = json::array();
      for (const json& id : entry["keyids"]) {
        if (id == key_id) {
          found = true;
        } else {
          kept.push_back(id);
        }
      }
      entry["keyids"] = kept;
    }
    if (!found) {
      throw Error("Key not in the root: " + key_id + "\nThe key ids of root version " +
                  std::to_string(repository.root_version()) + " and their files: corvellium-publish keys " +
                  repository.path().string() + " --keys " + options.required("--keys"));
    }
    if (std::find(anchor_targets.begin(), anchor_targets.end(), json(key_id)) != anchor_targets.end()) {
      std::cerr << "warning: installations check bridge policies against root version 1, which lists " << key_id
                << " for targets; keep its key file to sign bridge policies for them\n";
    }
  }
  for (const auto& [role, threshold] : parse_role_numbers(options.all("--threshold"))) {
    if (!roles.contains(role)) throw Error("Unknown role: " + role);
    roles[role]["threshold"] = threshold;
  }
  const std::vector<std::string> additions = options.all("--add-key");
  // Checked for all additions before any key is created, since the later loop writes to roles by
  // name.
  for (const std::string& role : additions) {
    if (!roles.contains(role)) throw Error("Unknown role: " + role);
  }
  for (auto& [role, entry] : roles.items()) {
    // Counts the keys as they will be after the additions. A role with 2 keys left and one
    // --add-key may have a threshold of 1 to 3, and 4 raises. Roles without options of their own
    // are tested too, so removing a role's last key without adding another raises.
    const std::uint64_t keys_after =
        entry["keyids"].size() + static_cast<std::uint64_t>(std::count(additions.begin(), additions.end(), role));
    const std::uint64_t threshold = native_update::read_unsigned(entry, "threshold");
    if (threshold == 0 || threshold > keys_after) {
      throw Error("Threshold of " + role + " must be 1 to its " + std::to_string(keys_after) + " keys");
    }
  }
  // Taken before new keys enter the offline ring, because these are the signatures the old root
  // asks for, including those of root keys that are being removed.
  std::vector<native_update::SigningKey> signers = offline.signers(old_root, "root");

  for (const std::string& role : additions) {
    // A new root key goes to the offline ring and any other to the online one, which decides the
    // directory it is saved in. A role named twice gets two keys.
    const native_update::SigningKey key = (role == "root" ? offline : online).create(role);
    content["keys"][key.label] = key.root_entry();
    roles[role]["keyids"].push_back(key.label);
  }
  // Gathers the ids from every role, since a key that left one role must stay in the key table
  // while another still lists it.
  std::set<std::string> used;
  for (const auto& [role, entry] : roles.items()) {
    for (const json& id : entry["keyids"]) used.insert(id.get<std::string>());
  }
  for (auto it = content["keys"].begin(); it != content["keys"].end();) {
    // erase returns the entry after the erased one, so the loop goes on from there; advancing the
    // erased iterator instead would be undefined.
    it = used.count(it.key()) != 0 ? std::next(it) : content["keys"].erase(it);
  }
  // signers reads the roles from an envelope, and the new content has none until it is signed, so
  // it gets one without signatures.
  const json unsigned_root = {{"signed", content}, {"signatures", json::array()}};
  for (const native_update::SigningKey& key : offline.signers(unsigned_root, "root")) {
    // A key listed by both roots signs once: old signers K1 and K2 with new ones K2 and K3 give
    // K1, K2 and K3.
    if (std::none_of(signers.begin(), signers.end(), [&](const auto& s) { return s.label == key.label; })) {
      signers.push_back(key);
    }
  }
  const json root = native_update::sign_envelope(content, signers);
  native_update::check_signed_envelope(root, "root", true);
  // The new root has to satisfy the threshold of the old one, for installations that step from it,
  // and on the next line its own, for later use by itself.
  native_update::verify_role_signatures(root, old_root, "root");
  native_update::verify_role_signatures(root, root, "root");
  // Every channel is signed again under the new root: a signer missing now
  // would leave a root published whose channels cannot follow it.
  for (const std::string& role : kOnlineRoles) online.signers(root, role);

  // Saved before add_root, so a failed save cannot leave a published root whose new keys are lost.
  std::vector<KeyFile> saved = offline.save_new();
  for (KeyFile& key : online.save_new()) saved.push_back(std::move(key));
  for (const KeyFile& key : saved) std::cout << "New " << key.role << " key " << key.key_id << ": " << key.path.string() << "\n";
  repository.add_root(root);
  for (const auto& [base, channel] : repository.channels()) repository.refresh(base, channel, online, Lifetimes{}, 0);
  std::cout << "Root version " << repository.root_version() << " published to "
            << count_of(repository.channels().size(), "channel") << "\n";
  return 0;
}

// Refreshes every channel of the repository under its current root.
int refresh_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--expires", "--renew-within"}, {});
  Repository repository(options.positional(0, "repository directory"));
  const KeyRing keys = online_keys(options, repository.root());
  Lifetimes lifetimes;
  if (options.has("--expires")) {
    // The option changes the timestamp's lifetime alone; the other lifetimes keep their defaults.
    lifetimes.timestamp = parse_lifetime(options.required("--expires"), repository.root()["signed"].at("expires"));
  }
  const std::int64_t renew_within = parse_duration(options.value_or("--renew-within", "14d"));
  // Every role is tested before the loop, so missing keys do not leave some channels refreshed and
  // others not.
  for (const std::string& role : kOnlineRoles) keys.signers(repository.root(), role);
  for (const auto& [base, channel] : repository.channels()) {
    repository.refresh(base, channel, keys, lifetimes, renew_within);
  }
  // This command does not extend the root, so its expiry is reported as a limit that refreshing
  // leaves in place.
  const std::string root_expiry = repository.root()["signed"].at("expires");
  std::cout << "Refreshed " << count_of(repository.channels().size(), "channel") << "; the root expires " << root_expiry
            << " (rotate-root renews it)\n";
  return 0;
}

}  // namespace corvellium_publish
