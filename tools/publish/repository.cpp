/*
 * Reads and writes the signed metadata of a publishing repository, in which a channel's timestamp
 * names a snapshot version and that snapshot names a targets version. Reading follows this chain
 * from the timestamp down, and sign_channel writes it from the targets up, so new files stay
 * unused until the timestamp changes. Each signature is made and checked under root_, the newest
 * root, which the constructor loads and add_root and complete_roots move forward. A command on an
 * existing repository first calls complete_roots, then follow_root, and only then publishes or
 * refreshes.
 */
#include "repository.h"

#include <algorithm>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "publishing/repository_documents.h"
#include "repository_lock.h"
#include "signing/envelope.h"
#include "signing/metadata_fields.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

fs::path below(const fs::path& base, const std::string& relative) { return base / native_update::path_from_utf8(relative); }

std::string read_bytes(const fs::path& path) { return native_update::read_file_bounded(path, native_update::kJsonLimit); }

fs::path roots_directory(const fs::path& repository) { return repository / "publisher" / "roots"; }

// A null document, as in a new channel, counts as version 0, so adding one gives the first version
// the number 1.
std::uint64_t version_of(const json& document) {
  return document.is_null() ? 0 : native_update::read_unsigned(document.at("signed"), "version");
}

// Judges expiry as if it were `seconds` later than now: with a window of 7 days, a document with 5
// days left counts as expiring. A window of 0 asks whether it has expired already.
bool expires_within(const json& document, std::int64_t seconds) {
  return native_update::metadata_expired(document.at("signed").at("expires").get<std::string>(),
                                         native_update::unix_time_now() + seconds);
}

// Turns the verifier's exception into an answer. Only Error means "not signed"; other exceptions,
// such as those of the JSON library, pass through to the caller.
bool signed_for(const json& document, const json& root, const std::string& role) {
  try {
    native_update::verify_role_signatures(document, root, role);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::string expires_in(std::int64_t seconds) {
  return native_update::expiry_text(native_update::unix_time_now() + seconds);
}

void write_atomically(const fs::path& path, std::string_view bytes) { native_update::write_state_file(path, bytes); }

// Any role other than the two tested here is answered with the targets version.
std::uint64_t ChannelState::version(const char* role) const {
  if (std::string(role) == "timestamp") return version_of(timestamp);
  if (std::string(role) == "snapshot") return version_of(snapshot);
  return version_of(targets);
}

json ChannelState::target_map() const { return targets.is_null() ? json::object() : targets["signed"].at("targets"); }

Repository::Repository(fs::path path) : path_(std::move(path)) {
  std::uint64_t newest = 0;
  if (fs::is_directory(roots_directory(path_))) {
    for (const fs::directory_entry& entry : fs::directory_iterator(roots_directory(path_))) {
      const std::string name = entry.path().filename().string();
      const std::size_t dot = name.find('.');
      // The part before the first dot must be a non-empty run of digits, since stoull throws on
      // text without a number. "12.root.json" passes with both positions at 2; "1x.root.json" has
      // its dot at 2 but its first non-digit at 1 and is skipped. Versions are compared as
      // numbers, so 10 is newer than 9.
      if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".root.json") continue;
      if (name.find_first_not_of("0123456789") != dot) continue;
      newest = std::max<std::uint64_t>(newest, std::stoull(name.substr(0, dot)));
    }
  }
  if (newest == 0) throw Error("Not a repository (run init first): " + path_.string());
  root_ = native_update::read_json_file(roots_directory(path_) / (std::to_string(newest) + ".root.json"));
}

std::uint64_t Repository::root_version() const { return version_of(root_); }

json Repository::anchor() const { return native_update::read_json_file(roots_directory(path_) / "1.root.json"); }

bool Repository::serves_catalogs() const {
  for (const auto& [base, channel] : channels()) {
    // The classic channels at the repository's own base are left out; only a catalog below v2
    // counts.
    if (base != path_ &&
        read_channel(base, channel).target_map().contains(native_update::target_name(channel, "catalog.json"))) {
      return true;
    }
  }
  return false;
}

std::vector<std::pair<fs::path, std::string>> Repository::channels() const {
  std::vector<fs::path> bases = {path_};
  if (fs::is_directory(path_ / "v2")) {
    for (const fs::directory_entry& track : fs::directory_iterator(path_ / "v2")) bases.push_back(track.path());
  }
  // An entry of v2 without a metadata directory is no base and is passed over. The result is a
  // sorted copy, so callers may write files while they loop over it, and they visit channels in
  // the same order each time.
  std::vector<std::pair<fs::path, std::string>> found;
  for (const fs::path& base : bases) {
    if (!fs::is_directory(base / "metadata")) continue;
    for (const fs::directory_entry& channel : fs::directory_iterator(base / "metadata")) {
      if (channel.is_directory()) found.emplace_back(base, channel.path().filename().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

ChannelState Repository::read_channel(const fs::path& base, const std::string& channel) const {
  ChannelState state;
  const fs::path timestamp = below(base, native_update::timestamp_file(channel));
  // No timestamp means a new channel: all three documents stay null, whatever other files lie
  // there.
  if (!fs::exists(timestamp)) return state;
  state.timestamp = native_update::read_json_file(timestamp);
  // The version comes from the document one step up, not from the newest file on disk. If a run
  // stopped after writing snapshot 8 while the timestamp still names 7, version 7 is read, and the
  // next new snapshot takes number 8 again.
  const auto described = [&](const json& document, const char* member, const char* role) {
    const std::uint64_t version = native_update::read_unsigned(document["signed"].at("meta").at(member), "version");
    return native_update::read_json_file(below(base, native_update::role_file(channel, role, version)));
  };
  state.snapshot = described(state.timestamp, "snapshot.json", "snapshot");
  state.targets = described(state.snapshot, "targets.json", "targets");
  return state;
}

// Fills gaps only: a root version the channel already has is left untouched.
void Repository::write_roots(const fs::path& base, const std::string& channel) const {
  for (std::uint64_t version = 1; version <= root_version(); ++version) {
    const fs::path target = below(base, native_update::root_file(channel, version));
    if (!fs::exists(target)) write_atomically(target, root_bytes(version));
  }
}

// Returns the stored bytes instead of serialising the document again, so the copies in the history
// and the channels stay identical. The search through the channels matters while complete_roots
// runs, when a channel may serve a version the history does not hold yet.
std::string Repository::root_bytes(std::uint64_t version) const {
  const fs::path recorded = roots_directory(path_) / (std::to_string(version) + ".root.json");
  if (fs::exists(recorded)) return read_bytes(recorded);
  for (const auto& [base, channel] : channels()) {
    const fs::path served = below(base, native_update::root_file(channel, version));
    if (fs::exists(served)) return read_bytes(served);
  }
  throw Error("Root version " + std::to_string(version) + " is missing from " + path_.string());
}

// Signs the chain again from the highest changed role down to the timestamp. A null `targets`
// keeps the current targets file, and then `new_snapshot` decides about the snapshot. With targets
// 4, snapshot 9 and timestamp 20, null targets and a new snapshot give 4, 10 and 21. A null
// `targets` needs a channel that already has metadata, because the kept files are read back by
// version.
void Repository::sign_channel(const fs::path& base, const std::string& channel, const ChannelState& current,
                              const json* targets, bool new_snapshot, const KeyRing& keys,
                              const Lifetimes& lifetimes) {
  std::uint64_t targets_version = current.version("targets");
  std::string targets_bytes;
  if (targets != nullptr) {
    ++targets_version;
    targets_bytes = native_update::signed_bytes(
        native_update::targets_content(targets_version, expires_in(lifetimes.targets), *targets),
        keys.signers(root_, "targets"));
    write_atomically(below(base, native_update::role_file(channel, "targets", targets_version)), targets_bytes);
  } else {
    // The kept file's exact bytes are needed because a new snapshot describes them.
    targets_bytes = read_bytes(below(base, native_update::role_file(channel, "targets", targets_version)));
  }

  std::uint64_t snapshot_version = current.version("snapshot");
  std::string snapshot_bytes;
  if (targets != nullptr || new_snapshot) {
    ++snapshot_version;
    snapshot_bytes = native_update::signed_bytes(
        native_update::snapshot_content(snapshot_version, expires_in(lifetimes.snapshot),
                                        native_update::versioned_description(targets_bytes, targets_version)),
        keys.signers(root_, "snapshot"));
    write_atomically(below(base, native_update::role_file(channel, "snapshot", snapshot_version)), snapshot_bytes);
  } else {
    snapshot_bytes = read_bytes(below(base, native_update::role_file(channel, "snapshot", snapshot_version)));
  }

  // Always renewed, and written last: its file name carries no version, so this write is what
  // switches readers from the old chain to the new one.
  const std::string timestamp_bytes = native_update::signed_bytes(
      native_update::timestamp_content(current.version("timestamp") + 1, expires_in(lifetimes.timestamp),
                                       native_update::versioned_description(snapshot_bytes, snapshot_version)),
      keys.signers(root_, "timestamp"));
  write_atomically(below(base, native_update::timestamp_file(channel)), timestamp_bytes);
}

// `targets` becomes the whole map and is not merged, so a caller that wants to keep entries starts
// from target_map(). The documents it names should be written with put_target first, since the
// channel refers to them as soon as this returns.
void Repository::publish(const fs::path& base, const std::string& channel, const json& targets, const KeyRing& keys,
                         const Lifetimes& lifetimes) {
  // Every signer is found before the first write, so missing keys change nothing.
  for (const char* role : {"targets", "snapshot", "timestamp"}) keys.signers(root_, role);
  const ChannelState current = read_channel(base, channel);
  // The roots go first, so that a client meeting the new metadata can also fetch the root whose
  // keys signed it.
  write_roots(base, channel);
  sign_channel(base, channel, current, &targets, true, keys, lifetimes);
}

void Repository::refresh(const fs::path& base, const std::string& channel, const KeyRing& keys,
                         const Lifetimes& lifetimes, std::int64_t renew_within) {
  const ChannelState current = read_channel(base, channel);
  if (current.timestamp.is_null()) return;
  // Either reason is enough: little time left, or a signature the newest root no longer accepts.
  const bool new_targets =
      expires_within(current.targets, renew_within) || !signed_for(current.targets, root_, "targets");
  // New targets force a new snapshot because the snapshot names the targets version.
  const bool new_snapshot = new_targets || expires_within(current.snapshot, renew_within) ||
                            !signed_for(current.snapshot, root_, "snapshot");
  // A named copy, since sign_channel takes a pointer to the map.
  const json targets = current.target_map();
  sign_channel(base, channel, current, new_targets ? &targets : nullptr, new_snapshot, keys, lifetimes);
}

void Repository::follow_root(const KeyRing& keys) {
  for (const auto& [base, channel] : channels()) {
    const ChannelState current = read_channel(base, channel);
    if (current.timestamp.is_null()) continue;
    if (!signed_for(current.timestamp, root_, "timestamp") || !signed_for(current.snapshot, root_, "snapshot") ||
        !signed_for(current.targets, root_, "targets")) {
      // The window of 0 keeps documents that are unexpired and still accepted. After a change of
      // the timestamp key alone, only the timestamp is normally signed again, while targets and
      // snapshot keep their versions.
      refresh(base, channel, keys, Lifetimes{}, 0);
    }
  }
}

json Repository::put_target(const fs::path& base, const std::string& channel, const std::string& name,
                            const json& document) const {
  const std::string bytes = native_update::serialise_json(document);
  const std::string digest = native_update::sha256_hex(bytes);
  const fs::path path = below(base, native_update::target_file(channel, digest, name));
  // The digest is part of the file name, so an existing file already stands for these bytes and
  // need not be written again. Clients see no change until a published target map holds the
  // returned entry.
  if (!fs::exists(path)) write_atomically(path, bytes);
  return native_update::file_description(bytes);
}

// The history comes after the channels: if the run stops between the writes, the history still
// ends at the old version and complete_roots finds the new one in a channel. root_ changes last,
// so a failed write leaves this object on the old root.
void Repository::add_root(const json& root) {
  const std::uint64_t version = version_of(root);
  const std::string bytes = native_update::serialise_json(root);
  for (const auto& [base, channel] : channels()) {
    write_atomically(below(base, native_update::root_file(channel, version)), bytes);
  }
  write_atomically(roots_directory(path_) / (std::to_string(version) + ".root.json"), bytes);
  root_ = root;
}

// Works in two stages: first root_ moves up one version at a time as long as some channel serves
// the next, then the files are filled in. With a history ending at 3 and one channel serving 4,
// version 4 is checked and taken, 5 is not found, and then the other channels and finally the
// history receive 4.
void Repository::complete_roots() {
  for (;;) {
    const std::uint64_t next = root_version() + 1;
    json root;
    for (const auto& [base, channel] : channels()) {
      const fs::path served = below(base, native_update::root_file(channel, next));
      if (!fs::exists(served)) continue;
      root = native_update::parse_json_strict(read_bytes(served), native_update::kJsonLimit);
      try {
        native_update::check_signed_envelope(root, "root", true);
        // The file name promises this version, but root_version() reads it from the document; the
        // two must agree for the loop to advance by one.
        if (version_of(root) != next) throw Error("Root version mismatch");
        // A new root has to be accepted by the keys of the root before it and by its own keys.
        native_update::verify_role_signatures(root, root_, "root");
        native_update::verify_role_signatures(root, root, "root");
      } catch (const std::exception& failure) {
        throw Error(served.string() + " does not follow root version " + std::to_string(next - 1) + ": " +
                    failure.what());
      }
      // The first channel found serving the version settles it; the others are not compared.
      break;
    }
    if (root.is_null()) break;
    root_ = root;
  }
  for (const auto& [base, channel] : channels()) write_roots(base, channel);
  // Runs after the channels are complete, which keeps the rule that every channel serves what the
  // history holds.
  for (std::uint64_t version = 1; version <= root_version(); ++version) {
    const fs::path recorded = roots_directory(path_) / (std::to_string(version) + ".root.json");
    if (!fs::exists(recorded)) write_atomically(recorded, root_bytes(version));
  }
}

fs::path Repository::release_record(const std::string& release_id) const {
  return path_ / "publisher" / "releases" / (release_id + ".json");
}

// Returns the spelling on record, not the one asked for: with "Beta-12.json" present, "beta-12"
// gives "Beta-12". Only the letters A to Z are folded, independent of the locale.
std::string Repository::recorded_release_id(const std::string& release_id) const {
  const auto lower = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  const fs::path records = release_record(release_id).parent_path();
  if (!fs::is_directory(records)) return "";
  for (const fs::directory_entry& entry : fs::directory_iterator(records)) {
    if (entry.path().extension() != ".json") continue;
    // stem() drops only the last extension, so an id with dots survives: "1.2.json" gives "1.2".
    std::string recorded = entry.path().stem().string();
    if (lower(recorded) == lower(release_id)) return recorded;
  }
  return "";
}

void Repository::check_new(const fs::path& path) {
  if (!fs::exists(path)) return;
  // The walk is recursive, so the publisher directory itself is allowed but what lies inside it is
  // judged too; an old root there raises.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    if (entry.path() != path / "publisher" && entry.path() != RepositoryLock::file(path)) {
      throw Error("Repository directory is not empty: " + path.string());
    }
  }
}

// The root file has to exist before the Repository is constructed, because the constructor raises
// without one. Publishing an empty map then gives each channel version 1 of its targets, snapshot
// and timestamp.
void Repository::create(const fs::path& path, const json& root, const std::vector<std::string>& channels,
                        const KeyRing& keys, const Lifetimes& lifetimes) {
  check_new(path);
  write_atomically(roots_directory(path) / "1.root.json", native_update::serialise_json(root));
  Repository repository(path);
  for (const std::string& channel : channels) repository.publish(path, channel, json::object(), keys, lifetimes);
}

}  // namespace corvellium_publish
