// What the commands take from their command line: lists, files and key
// directories.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_ring.h"
#include "options.h"
#include "repository.h"

namespace corvellium_publish {

// The roles whose keys live online, in --keys.
inline const std::vector<std::string> kOnlineRoles = {"targets", "snapshot", "timestamp"};
// The classic channels installations know, which init makes.
inline const std::vector<std::string> kClientChannels = {"stable", "beta", "win7"};

// `text` cut at each `separator`.
std::vector<std::string> split(const std::string& text, char separator);

// A JSON document or a text file named on the command line, at most 8 MiB.
nlohmann::json read_document(const std::string& path);
std::string read_text(const std::string& path);

// --root-keys, else the key directory's name with "-root" beside it.
std::filesystem::path root_key_directory(const Options& options);

// The targets, snapshot and timestamp keys of `root` from --keys.
KeyRing online_keys(const Options& options, const nlohmann::json& root);

// `track` when it is one of the tracks installations know; raises naming it
// and, on the next line, the known ones.
const std::string& known_track(const std::string& track);

// --channel, when it is one of the classic channels the repository was made
// with: a channel option never creates a channel, nor names a directory
// outside it.
std::string repository_channel(const Repository& repository, const Options& options);

}  // namespace corvellium_publish
