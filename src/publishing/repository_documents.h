// The documents of an update repository and where each one lies, written the
// way the client reads them: signed root, targets, snapshot and timestamp
// content per channel, target and object paths, release file entries,
// layered catalogs and the bridge policy. No I/O: callers decide whether the
// bytes go to disk or to a test server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "publishing/signing_key.h"

namespace native_update {

inline constexpr const char* kMetadataFormatVersion = "1.0.31";
inline constexpr const char* kRoles[] = {"root", "timestamp", "snapshot", "targets"};

// Every role trusts the keys given for it with its threshold.
struct RoleKeys {
  std::string role;
  std::vector<SigningKey> keys;
  std::uint64_t threshold = 1;
};
nlohmann::json root_content(std::uint64_t version, const std::string& expires, const std::vector<RoleKeys>& roles);

// {_type, spec_version, version, expires}.
nlohmann::json role_header(const std::string& type, std::uint64_t version, const std::string& expires);

// {length, hashes: {sha256}} of `bytes`, and the same with `version`.
nlohmann::json file_description(std::string_view bytes);
nlohmann::json versioned_description(std::string_view bytes, std::uint64_t version);

nlohmann::json targets_content(std::uint64_t version, const std::string& expires, const nlohmann::json& targets);
nlohmann::json snapshot_content(std::uint64_t version, const std::string& expires,
                                const nlohmann::json& targets_description);
nlohmann::json timestamp_content(std::uint64_t version, const std::string& expires,
                                 const nlohmann::json& snapshot_description);

// The served bytes of a signed document: serialise_json of the envelope.
std::string signed_bytes(const nlohmann::json& content, const std::vector<SigningKey>& keys);

// Paths below the repository's base, as the client requests them.
std::string root_file(const std::string& channel, std::uint64_t version);       // metadata/C/N.root.json
std::string timestamp_file(const std::string& channel);                         // metadata/C/timestamp.json
std::string role_file(const std::string& channel, const std::string& role, std::uint64_t version);
std::string target_name(const std::string& channel, const std::string& name);  // C/NAME in targets
std::string target_file(const std::string& channel, const std::string& digest, const std::string& name);
std::string object_file(const std::string& digest);                             // objects/DIGEST

nlohmann::json file_entry(const std::string& path, std::uint64_t size, const std::string& sha256);

// {schema_version 2, track, channel, platform, candidates}.
nlohmann::json catalog_document(const std::string& track, const std::string& channel, const std::string& platform,
                                const nlohmann::json& candidates);

// A patch of the delta document (signing/delta_document.h): the file it
// starts from, the file it makes and the patch object, each as {size, sha256}.
nlohmann::json patch_entry(const std::string& path, const nlohmann::json& source, const nlohmann::json& target,
                           const nlohmann::json& patch);
nlohmann::json size_and_digest(std::uint64_t size, const std::string& sha256);
nlohmann::json size_and_digest(std::string_view bytes);

// {schema_version 1, release_id, patches}.
nlohmann::json delta_document(const std::string& release_id, const nlohmann::json& patches);

// Targets content carrying the bridge object, as bridge-policy.json signs it.
nlohmann::json bridge_policy_content(const nlohmann::json& bridge, std::uint64_t version, const std::string& expires);

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970-01-01T00:00:00Z.
std::string expiry_text(std::int64_t unix_seconds);

}  // namespace native_update
