// A directory of release files turned into the release's file entries and
// objects: checked against the manifest rules before anything is written,
// then every file read once, hashed and copied into the object store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvellium_publish {

// Path length rules are judged below a versions directory as deep as a
// typical Windows installation's.
inline const std::filesystem::path kVersionsDirectory = "/Program Files/Corvellium/versions";

struct ReleaseFile {
  std::string path;  // relative, "/"-separated
  std::filesystem::path source;
  std::uint64_t size = 0;
};

// The regular files below `directory`, sorted by path. Raises, naming the
// entry, on a link or special file, and "Invalid release file count" with the
// directory once it holds more than 20,000 files.
std::vector<ReleaseFile> list_release_files(const std::filesystem::path& directory);

// Runs the client's validate_release_manifest for `platform` and `channel`; a
// failure that one file causes is reported as the validator's text, ": " and
// that file's path.
void validate_release(const nlohmann::json& manifest, const std::string& platform, const std::string& channel);

// Objects hashed and copied below REPO/objects under temporary names, made
// durable, and published by commit(); destroyed without commit, they vanish.
class IncomingObjects {
 public:
  explicit IncomingObjects(const std::filesystem::path& repository);
  ~IncomingObjects();
  IncomingObjects(const IncomingObjects&) = delete;
  IncomingObjects& operator=(const IncomingObjects&) = delete;

  // Reads `source` once, hashing it while it is copied under a temporary
  // name. Returns the lower-case hexadecimal SHA-256.
  std::string add(const std::filesystem::path& source, std::uint64_t expected_size);
  // The same for bytes made in memory (a patch).
  std::string add_bytes(std::string_view bytes);
  // Flushes the copies, renames each to objects/<sha256> and flushes the
  // directory. An existing object is kept: its name is its content.
  void commit();

  // The temporary copies below REPO/objects that commands ended before
  // commit() or their destructor left. REQUIRES for remove_leftovers: the
  // repository lock, so that none of them belongs to a running command.
  static std::vector<std::filesystem::path> leftovers(const std::filesystem::path& repository);
  static void remove_leftovers(const std::filesystem::path& repository);

 private:
  std::filesystem::path objects_;
  std::vector<std::pair<std::filesystem::path, std::string>> pending_;  // temporary name, digest
};

}  // namespace corvellium_publish
