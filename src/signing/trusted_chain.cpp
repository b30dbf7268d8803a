/*
 * Leads from the root shipped with the installation to one verified release or catalog document.
 * load_trusted_target picks the starting root, follows newer ones, then takes timestamp, snapshot
 * and targets in that order, each document giving the version, length and digest of the next. The
 * current root and the pins, which record the last accepted version and content per role, are kept
 * on disk between runs. The order matters: a document must pass check_role_metadata before its
 * entries are used to fetch anything.
 */
#include "signing/trusted_chain.h"

#include <regex>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "signing/canonical_json.h"
#include "signing/delta_document.h"
#include "signing/envelope.h"
#include "transport/download.h"
#include "transport/endpoint.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxTargetLength = 8388608;

std::uint64_t version_of(const json& document) { return read_unsigned(document.at("signed"), "version"); }

// A root is trusted only as a well-formed envelope that its own root keys sign.
void check_self_signed_root(const json& root) {
  // Expiry is not judged, since an expired root must still be able to introduce its successor;
  // load_trusted_target tests it once rotation has ended.
  check_signed_envelope(root, "root", false);
  verify_role_signatures(root, root, "root");
}

// The digest covers the canonical form of the signed part alone, so new signatures or other
// whitespace leave a pin unchanged while any change of signed content alters it.
json pin_of(const json& document) {
  return {{"version", version_of(document)}, {"hash", sha256_hex(canonical_json(document.at("signed")))}};
}

// Gives null for a role the root does not list, so rotate_root can compare two roots without a
// special case.
json role_entry(const json& root, const char* role) {
  const json& roles = root.at("signed").at("roles");
  return roles.contains(role) ? roles[role] : json();
}

// Fetches metadata/CHANNEL/V.ROLE.json as `description` names it, checks its
// bytes against the description before parsing, and its version against V.
json fetch_described(InstallationContext& context, const UpdateEndpoint& endpoint, const std::string& remote,
                     const std::string& role, const json& description, const char* version_mismatch) {
  // The version comes from the parent document and forms the file name, for example
  // metadata/stable/7.snapshot.json for version 7.
  const std::uint64_t version = read_unsigned(description, "version");
  const std::string bytes = fetch_described_file(context, endpoint, remote + std::to_string(version) + "." + role + ".json",
                                                 kJsonLimit, description);
  json document = parse_json_strict(bytes, kJsonLimit);
  if (version_of(document) != version) throw Error(version_mismatch);
  return document;
}

// Follows the server's root versions after `trusted`, at most 32 per run,
// saving each accepted root (and the pins it leaves) before the next request.
void rotate_root(InstallationContext& context, const UpdateEndpoint& endpoint, const std::string& remote,
                 json& trusted, json& pins, const fs::path& root_path, const fs::path& pins_path) {
  for (int steps = 0;; ++steps) {
    // Tested before the next request, so a run that has accepted 32 roots stops here even if no
    // further one exists. The accepted roots are saved, and the next run goes on from the last of
    // them.
    if (steps == kMaxRootRotations) throw Error("Root rotation limit reached; retry to continue safely");
    control_check(context);
    const std::uint64_t next = version_of(trusted) + 1;
    std::string bytes;
    try {
      bytes = fetch_metadata(context, endpoint, remote + std::to_string(next) + ".root.json", kJsonLimit);
    } catch (const HttpError& failure) {
      // A 404 is the normal end of the chain; any other HTTP error ends the run, so a failing
      // server is not mistaken for one without a newer root.
      if (failure.status() == 404) return;  // no newer root
      throw;
    }
    const json candidate = check_next_root(trusted, bytes, next);
    // When either role's entry changes, both pins go. Otherwise a very high version signed under
    // the former entry would block every document signed under the new one. The targets pin stays.
    if (role_entry(candidate, "timestamp") != role_entry(trusted, "timestamp") ||
        role_entry(candidate, "snapshot") != role_entry(trusted, "snapshot")) {
      pins.erase("timestamp");
      pins.erase("snapshot");
    }
    trusted = candidate;
    write_json_file(root_path, trusted);
    write_json_file(pins_path, pins);
  }
}

}  // namespace

std::string trusted_metadata_directory(const std::string& server_url, const std::string& channel, TargetMode mode) {
  if (mode == TargetMode::release) return "state/native-metadata/" + channel;
  // Hashing gives a directory name of fixed length whatever characters the URL holds. The line
  // break keeps URL and channel apart, so no two pairs run together into the same text.
  return "state/v2-metadata/" + sha256_hex(server_url + "\n" + channel);
}

json check_next_root(const json& trusted, const std::string& bytes, std::uint64_t next) {
  json candidate = parse_json_strict(bytes, kJsonLimit);
  check_signed_envelope(candidate, "root", false);
  // Versions may not be skipped: after root 5 only root 6 is accepted, so each change of keys is
  // approved by the root directly before it.
  if (version_of(candidate) != next) throw Error("Root rotation is not sequential");
  // The old root's keys approve the handover, and the check after it shows that the new root meets
  // its own threshold. Without the second, a root could take over that its own keys never signed.
  verify_role_signatures(candidate, trusted, "root");
  verify_role_signatures(candidate, candidate, "root");
  return candidate;
}

std::string fetch_metadata(InstallationContext& context, const UpdateEndpoint& endpoint, const std::string& path,
                           std::uint64_t limit) {
  // The callback ends a transfer by throwing; it runs while the exchange waits and during the
  // pauses between attempts.
  return fetch_object_to_memory(endpoint, path, limit, [&context] { transfer_control_check(context); });
}

std::string fetch_described_file(InstallationContext& context, const UpdateEndpoint& endpoint, const std::string& path,
                                 std::uint64_t limit, const json& description) {
  const std::string url = object_url(endpoint, path);
  const auto kept = context.described_documents.find(url);
  if (kept != context.described_documents.end()) {
    try {
      // Kept bytes are checked again on every use, because a later description may name other
      // content under the same URL.
      check_metadata_file(kept->second, description);
      return kept->second;
    } catch (const Error&) {
      context.described_documents.erase(kept);  // described anew: fetched again
    }
  }
  std::string bytes = fetch_metadata(context, endpoint, path, limit);
  // Throws before the bytes are stored, so only content that matched its description enters the
  // map.
  check_metadata_file(bytes, description);
  context.described_documents[url] = bytes;
  return bytes;
}

void check_role_metadata(const json& trusted_root, json& pins, const fs::path& pins_path, const std::string& role,
                         const json& document) {
  check_signed_envelope(document, role, true);
  verify_role_signatures(document, trusted_root, role);
  const json pin = pin_of(document);
  // With version 7 pinned, version 6 is a rollback, version 7 passes only with the same hash, and
  // version 8 passes. Without a pin any version is accepted and becomes the first one.
  if (pins.contains(role)) {
    const std::uint64_t pinned = read_unsigned(pins[role], "version");
    if (pin["version"] < pinned) throw Error("Metadata rollback rejected: " + role);
    if (pin["version"] == pinned && pins[role].at("hash") != pin["hash"]) {
      throw Error("Metadata version reused: " + role);
    }
  }
  // Reached only after every check has passed. The pin is saved at once, so it stays in force even
  // if a later step of the run fails.
  pins[role] = pin;
  write_json_file(pins_path, pins);
}

json load_trusted_target(InstallationContext& context, const std::string& server_url, const std::string& channel,
                         TargetMode mode) {
  // Comes first because the channel goes unescaped into file paths and request paths below.
  if (channel != "stable" && channel != "beta" && channel != "win7") throw Error("Unsupported update channel");
  const json& install = context.install_document;
  const std::string platform = install.value("platform", std::string("windows-x64"));
  if (platform != "windows-x64" && platform != "windows7-x64") throw Error("Unsupported installation platform");

  // Takes two consents: the caller's flag and the installation's own test_local member.
  const bool loopback_permission = context.allow_local_http && optional_flag(install, "test_local");
  const UpdateEndpoint endpoint = parse_update_endpoint(server_url, loopback_permission);
  const bool release = mode == TargetMode::release;
  const std::string directory = trusted_metadata_directory(server_url, channel, mode);
  const fs::path root_path = join_relative(context.root, directory + "/root.json");
  const fs::path pins_path = join_relative(context.root, directory + "/pins.json");
  const std::string legacy = "state/trusted-metadata/" + channel + "/";
  const std::string remote = "metadata/" + channel + "/";

  const json anchor = read_json_file(join_relative(context.root, "trust/root.json"));
  check_self_signed_root(anchor);
  json trusted = anchor;
  // A root saved by an earlier run comes first, then in release mode one from the legacy
  // directory, and failing both the shipped anchor.
  if (path_exists(root_path)) {
    trusted = read_json_file(root_path);
  } else if (release && path_exists(join_relative(context.root, legacy + "root.json"))) {
    trusted = read_json_file(join_relative(context.root, legacy + "root.json"));
  }
  check_self_signed_root(trusted);
  // The shipped anchor sets the lowest acceptable version; a saved root of the same version is
  // fine.
  if (version_of(trusted) < version_of(anchor)) throw Error("Trusted root rollback rejected");

  json pins = path_exists(pins_path) ? read_json_file(pins_path) : json::object();
  // In release mode without pins, versions from the legacy directory become the starting pins, so
  // moving to the new directory does not reopen the way to older documents. Expiry is not judged,
  // because these documents serve only as a lower bound.
  if (release && pins.empty()) {
    for (const char* role : {"timestamp", "snapshot", "targets"}) {
      const fs::path earlier = join_relative(context.root, legacy + role + ".json");
      if (!path_exists(earlier)) continue;
      const json document = read_json_file(earlier);
      check_signed_envelope(document, role, false);
      verify_role_signatures(document, trusted, role);
      pins[role] = pin_of(document);
    }
  }

  rotate_root(context, endpoint, remote, trusted, pins, root_path, pins_path);

  // Expiry is judged on the final root only, which lets an installation that was idle for long
  // pass through expired roots to a current one.
  check_signed_envelope(trusted, "root", true);
  // The numbered metadata names and digest-prefixed target names requested below rely on this
  // setting.
  if (!trusted["signed"].value("consistent_snapshot", false)) {
    throw Error("This native client requires consistent snapshots");
  }
  // Needed when no rotation took place: a root taken from the anchor or the legacy directory is
  // saved here for the first time.
  write_json_file(root_path, trusted);
  control_check(context);

  // Nothing announces the timestamp's length or digest, so only the general size limit bounds it,
  // and its signatures, expiry and pin decide.
  const json timestamp =
      parse_json_strict(fetch_metadata(context, endpoint, remote + "timestamp.json", kJsonLimit), kJsonLimit);
  check_role_metadata(trusted, pins, pins_path, "timestamp", timestamp);

  // The explicit return type makes the lambda hand out a reference into `timestamp` and not a
  // copy.
  const json& snapshot_description = reading_document(
      "timestamp metadata", [&]() -> const json& { return timestamp["signed"].at("meta").at("snapshot.json"); });
  const json snapshot =
      fetch_described(context, endpoint, remote, "snapshot", snapshot_description, "Snapshot version mismatch");
  check_role_metadata(trusted, pins, pins_path, "snapshot", snapshot);

  const json& targets_description = reading_document(
      "snapshot metadata", [&]() -> const json& { return snapshot["signed"].at("meta").at("targets.json"); });
  const json targets =
      fetch_described(context, endpoint, remote, "targets", targets_description, "Targets version mismatch");
  check_role_metadata(trusted, pins, pins_path, "targets", targets);
  // The mere presence of the member is refused, even when it is empty.
  if (targets["signed"].contains("delegations")) {
    throw Error("Delegated targets are outside the current publisher protocol");
  }

  const std::string name = release ? "release.json" : "catalog.json";
  const json& entry = reading_document(
      "targets metadata", [&]() -> const json& { return targets["signed"].at("targets").at(channel + "/" + name); });
  const std::uint64_t length = reading_document("targets metadata", [&] { return read_unsigned(entry, "length"); });
  // Must precede the fetch, which takes `length` as its size limit.
  if (length > kMaxTargetLength) throw Error("Release manifest too large");
  static const std::regex lower_case_digest("[0-9a-f]{64}");
  const std::string digest =
      reading_document("targets metadata", [&] { return required_text(entry.at("hashes"), "sha256"); });
  // The digest becomes part of the request path, so nothing but 64 lower-case hexadecimal digits
  // may pass.
  if (!std::regex_match(digest, lower_case_digest)) throw Error("Invalid target hash");

  const std::string target_bytes =
      fetch_described_file(context, endpoint, "targets/" + channel + "/" + digest + "." + name, length, entry);
  json target = parse_json_strict(target_bytes, kJsonLimit);
  // Set after parsing, so it replaces any member of that name the document itself carried. The
  // digest is that of the bytes as received, not of the parsed form.
  if (release) target["_raw_hash"] = sha256_hex(target_bytes);
  if (context.delta_patches) collect_delta_patches(context, endpoint, targets["signed"]["targets"], channel);
  return target;
}

}  // namespace native_update
