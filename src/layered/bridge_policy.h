// The signed bridge policy of a bridge component directory
// (versions/<bridge_id>/bridge-policy.json): the component's complete
// inventory and the legacy releases that the component may bridge. Nothing
// here writes a file or takes a lease; callers hold the leases they need.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace native_update {

// {release_id, version, sequence, data_epoch} copied from `manifest`; each
// must be present (the JSON library's missing-member error otherwise). Two
// identities match when they are equal as JSON values.
nlohmann::json release_identity(const nlohmann::json& manifest);

// Verifies the policy against the "targets" role of the installation's trust
// root (expiry is not tested: the policy is a file of an installed component
// and must keep verifying for the component's whole life), then the bridge
// object's members, then the component directory against the inventory: every
// listed file matches its size and SHA-256, the four launchers and the two
// probe entry points are listed, and no regular file at any depth is unlisted
// except bridge-policy.json and runtime-integrity.json. Returns a copy of the
// verified `bridge` object.
nlohmann::json verify_bridge_component(const std::filesystem::path& root, const std::filesystem::path& component_dir);

// Whether a file at `path` (relative, "/"-separated) of a component
// directory may lie there without being listed: the policy itself and
// runtime-integrity.json, both at the top.
bool is_unlisted_component_file(std::string_view path);

// The first source entry of `bridge` (a result of verify_bridge_component)
// whose manifest identity matches `identity`, after checking the full legacy
// manifest (the entry's or the file named by its manifest_path) as a
// release manifest, its track and its schema; with `verify_files`, every file
// of versions/<release_id>/ must also match the manifest. Returns a copy of
// the entry.
nlohmann::json select_bridge_source(const std::filesystem::path& root, const std::filesystem::path& component_dir,
                                    const nlohmann::json& bridge, const nlohmann::json& identity, bool verify_files);

}  // namespace native_update
