// A minimal managed installation below a test directory: state/install.json,
// state/active.json, trust/root.json (the test publisher's root) and versions/.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_update::testing {

nlohmann::json default_install_document();

void make_installation(const std::filesystem::path& root,
                       const nlohmann::json& install = default_install_document());

// An installation at `directory`/root whose application keeps its database in
// the legacy workspace `directory`/workspace; returns that database's path
// (the file is not made).
std::filesystem::path make_installation_with_workspace(const std::filesystem::path& directory);

// The objects in `root`/cache/objects named by a digest that their contents
// do not have; none when the directory does not exist.
std::vector<std::string> misnamed_cache_objects(const std::filesystem::path& root);

}  // namespace native_update::testing
