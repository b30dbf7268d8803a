// When two release documents are the same release: the descriptor hash and
// the release hash over their canonical form, and the identity pins
// state/v2-identities/<release_id>.json that hold a release id to one release
// for the life of the installation.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

// SHA-256 of the canonical form without `min_updater`, so a descriptor
// survives only a change of the minimum updater version.
std::string descriptor_hash(const nlohmann::json& release);

// SHA-256 of the canonical form without `min_updater`, `channel`, `withdrawn`
// and `compatibility`.`requires_beta`: unchanged when a Beta is promoted to
// stable or a release is withdrawn.
std::string release_hash(const nlohmann::json& release);

// Whether `stored_hash` is the descriptor hash of the Beta form of `release`,
// a stable release with `compatibility`: channel "beta" with requires_beta
// true, false or absent. Accepts the promotion of a Beta under a pin written
// before pins carried the release hash.
bool matches_beta_form(const std::string& stored_hash, const nlohmann::json& release);

// Both have `compatibility`, the same release_id and sequence, and the same
// release hash.
bool same_release(const nlohmann::json& a, const nlohmann::json& b);

// {sequence, hash, release_hash} of `release`.
nlohmann::json identity_pin(const nlohmann::json& release);

// state/v2-identities/<release_id>.json below the root.
// REQUIRES: release_id follows the release identifier rule.
std::filesystem::path identity_pin_path(const InstallationContext& context, const std::string& release_id);

}  // namespace native_update
