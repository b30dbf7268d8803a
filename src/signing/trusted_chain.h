// The trusted metadata chain: from the shipped trust anchor, through root
// rotation, timestamp, snapshot and targets, to one verified target document.
// Every accepted step is saved before the next request, so an interrupted run
// leaves the newest accepted root and pins that never exceed what was verified.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"
#include "transport/endpoint.h"

namespace native_update {

enum class TargetMode {
  release,  // CHANNEL/release.json, cached per channel; gains `_raw_hash`
  catalog,  // CHANNEL/catalog.json, cached per server URL and channel
};

inline constexpr int kMaxRootRotations = 32;

// fetch_object_to_memory of `path` below `endpoint`, which a pause or cancel
// request (transfer_control_check) ends while it waits or between attempts.
std::string fetch_metadata(InstallationContext& context, const UpdateEndpoint& endpoint, const std::string& path,
                           std::uint64_t limit);

// fetch_metadata of a document that `description` names by `length` and
// `hashes.sha256`, checked against it (check_metadata_file). Bytes this run
// fetched from the same URL are used again when they pass that check: they
// are then exactly what the server would have to send.
std::string fetch_described_file(InstallationContext& context, const UpdateEndpoint& endpoint, const std::string& path,
                                 std::uint64_t limit, const nlohmann::json& description);

// The verified target document of `channel` ("stable", "beta" or "win7") from
// the update server at `server_url`. While context.delta_patches is set, the
// patches of the delta document beside it are collected there too
// (signing/delta_document.h).
nlohmann::json load_trusted_target(InstallationContext& context, const std::string& server_url,
                                   const std::string& channel, TargetMode mode);

// The directory, relative to the installation root, that keeps the trusted
// root and the pins of `channel` read from `server_url` in `mode`.
std::string trusted_metadata_directory(const std::string& server_url, const std::string& channel, TargetMode mode);

// The root of version `next` held in `bytes`, accepted as the successor of
// `trusted`: a root envelope of that version (its expiry not judged), signed
// by the root threshold of `trusted` and of itself.
nlohmann::json check_next_root(const nlohmann::json& trusted, const std::string& bytes, std::uint64_t next);

// Verifies `document` of `role` against `trusted_root` (envelope with expiry,
// signature threshold) and against its pin (no lower version, no other content
// under the same version), then pins it and saves `pins` to `pins_path`.
void check_role_metadata(const nlohmann::json& trusted_root, nlohmann::json& pins,
                         const std::filesystem::path& pins_path, const std::string& role,
                         const nlohmann::json& document);

}  // namespace native_update
