// The documents a channel serves (its release, its catalog) and the writes
// that replace them, shared by the commands that publish.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "key_ring.h"
#include "repository.h"

namespace corvellium_publish {

inline constexpr const char* kCatalogName = "catalog.json";
inline constexpr const char* kReleaseName = "release.json";

// The target document `name` the channel serves now, or null.
nlohmann::json current_target(const Repository& repository, const std::filesystem::path& base,
                              const std::string& channel, const std::string& name);

// The candidates of the catalog the channel below `base` serves now; none
// when it serves no catalog.
nlohmann::json catalog_candidates(const Repository& repository, const std::filesystem::path& base,
                                  const std::string& channel);

// Publishes `document` as the channel's target `name`, keeping its other
// targets. With `delta`, the channel's delta document becomes it, or goes
// when it is null: one left from an earlier release would only cost every
// installation a request.
void publish_target(Repository& repository, const std::filesystem::path& base, const std::string& channel,
                    const std::string& name, const nlohmann::json& document, const KeyRing& keys,
                    const Lifetimes& lifetimes, const nlohmann::json* delta = nullptr);

// Whether `release` is an updater_bridge release.
bool is_bridge(const nlohmann::json& release);

// Layered installations refuse an origin whose classic beta holds no bridge
// entry, so no catalog is signed before it has one: raises when classic beta
// serves no updater_bridge release.
void require_bridge_entry(const Repository& repository);

// The catalog of `candidates`, checked as every installation on the track
// will check it.
nlohmann::json checked_catalog(const std::string& track, const std::string& channel, const std::string& platform,
                               const nlohmann::json& candidates);

// Publishes `catalog` on the track's channel (see publish_target for `delta`).
void publish_catalog(Repository& repository, const std::string& track, const std::string& channel,
                     const nlohmann::json& catalog, const KeyRing& keys, const Lifetimes& lifetimes,
                     const nlohmann::json* delta = nullptr);

}  // namespace corvellium_publish
