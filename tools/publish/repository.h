// A repository on disk: the newest root, each channel's signed metadata, and
// the writes that move a channel to new content. Repositories lie at REPO
// (the classic channels) and at REPO/v2/TRACK (the catalogs of a track); all
// share one root history, kept in REPO/publisher/roots/N.root.json, and one
// object store, REPO/objects.
//
// Every file is written under a temporary name, flushed and renamed; a
// channel's timestamp is written after everything it names, so a server that
// copies the tree at any moment serves either the old release or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_ring.h"

namespace corvellium_publish {

inline constexpr std::int64_t kDay = 86400;

struct Lifetimes {
  std::int64_t root = 365 * kDay;
  std::int64_t targets = 90 * kDay;
  std::int64_t snapshot = 30 * kDay;
  std::int64_t timestamp = 7 * kDay;
};

// The signed metadata a channel serves now.
struct ChannelState {
  nlohmann::json timestamp, snapshot, targets;  // signed documents; null when the channel is new

  std::uint64_t version(const char* role) const;  // 0 when new
  nlohmann::json target_map() const;               // targets.signed.targets, {} when new
};

class Repository {
 public:
  // Raises "Not a repository" unless REPO/publisher/roots holds a root.
  explicit Repository(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  // The base of the catalogs of `track`.
  std::filesystem::path track_base(const std::string& track) const { return path_ / "v2" / track; }
  const nlohmann::json& root() const { return root_; }
  std::uint64_t root_version() const;
  // Root version 1: installations ship with it and check bridge policies
  // against it for their whole life.
  nlohmann::json anchor() const;

  // Whether a track serves a catalog: from then on every layered installation
  // reads the classic beta release as its bridge entry.
  bool serves_catalogs() const;

  // Every metadata base (REPO and each REPO/v2/TRACK) with its channels.
  std::vector<std::pair<std::filesystem::path, std::string>> channels() const;

  ChannelState read_channel(const std::filesystem::path& base, const std::string& channel) const;

  // Writes the channel with `targets` as its target map: targets and snapshot
  // one version above the current ones, then the timestamp. A base new to the
  // channel first gets every root version.
  void publish(const std::filesystem::path& base, const std::string& channel, const nlohmann::json& targets,
               const KeyRing& keys, const Lifetimes& lifetimes);

  // New expiry times without new content: the timestamp always, the snapshot
  // and the targets when they expire within `renew_within` seconds (or when
  // their signers left the root). Versions are raised.
  void refresh(const std::filesystem::path& base, const std::string& channel, const KeyRing& keys,
               const Lifetimes& lifetimes, std::int64_t renew_within);

  // Writes a target document at targets/CHANNEL/DIGEST.NAME below `base` and
  // returns its entry for the target map.
  nlohmann::json put_target(const std::filesystem::path& base, const std::string& channel, const std::string& name,
                            const nlohmann::json& document) const;

  // Adds the next root to every channel, then to the publisher's history:
  // once the history holds a version, every channel serves it.
  void add_root(const nlohmann::json& root);

  // REQUIRES: the repository lock. Finishes a rotation stopped half-way
  // before anything is signed: a root version above the history that a
  // channel serves is checked against the newest root and becomes the newest
  // (raises when it does not verify), then every channel gets each root
  // version it lacks and the history gets them last.
  void complete_roots();

  // REQUIRES: the repository lock and complete_roots(). Signs again (as
  // refresh does) each channel that holds a role not signed under the newest
  // root, left so by a rotation stopped before it reached the channel, so
  // that a command changing one channel leaves no other one broken.
  void follow_root(const KeyRing& keys);

  // The publisher's record of every release it published, by release id.
  // A record is written once a channel serves its release.
  std::filesystem::path release_record(const std::string& release_id) const;
  // The id of the record that names `release_id` in any letter case (one
  // release to every installation on Windows), or "" when there is none.
  std::string recorded_release_id(const std::string& release_id) const;

  // Raises "Repository directory is not empty" unless `path` is missing or
  // holds nothing but the repository lock.
  static void check_new(const std::filesystem::path& path);
  // Creates REPO with root version 1 and the given empty channels.
  static void create(const std::filesystem::path& path, const nlohmann::json& root,
                     const std::vector<std::string>& channels, const KeyRing& keys, const Lifetimes& lifetimes);

 private:
  void write_roots(const std::filesystem::path& base, const std::string& channel) const;
  // The bytes of root `version`: from the history, else from a channel.
  std::string root_bytes(std::uint64_t version) const;
  void sign_channel(const std::filesystem::path& base, const std::string& channel, const ChannelState& current,
                    const nlohmann::json* targets, bool new_snapshot, const KeyRing& keys,
                    const Lifetimes& lifetimes);

  std::filesystem::path path_;
  nlohmann::json root_;
};

// The expiry text `seconds` from now.
std::string expires_in(std::int64_t seconds);

// Writes `bytes` at `path` atomically and durably.
void write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvellium_publish
