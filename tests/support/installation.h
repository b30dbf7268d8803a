// A minimal managed installation below a test directory: state/install.json,
// state/active.json, trust/root.json (the test publisher's root) and versions/.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace native_update::testing {

nlohmann::json default_install_document();

void make_installation(const std::filesystem::path& root,
                       const nlohmann::json& install = default_install_document());

}  // namespace native_update::testing
