// Finding the installation root and refusing anything that is not a managed
// Windows x64 installation carrying the official publisher trust root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace native_update {

struct RunningProcess {
  std::uint32_t id = 0;
  std::filesystem::path image;
};

// Every running "gui.exe" (any case) whose image path can be queried. Raises
// "Cannot inspect running applications" when the process list is unavailable.
std::vector<RunningProcess> list_gui_processes();

// Whether state/install.json, state/active.json and trust/root.json below
// `directory` are regular files and versions/ is a directory.
bool is_installation_root(const std::filesystem::path& directory);

// Why `directory` is no installation root, as a sentence for the user
// ("It does not exist", "It has no state/install.json", ...); nothing when
// it is one.
std::optional<std::string> installation_defect(const std::filesystem::path& directory);

struct FoundRoot {
  std::filesystem::path root;
  std::string origin;  // how it was found, for the user: "found from the running application ..."
};

// The root of a running instance or of the tool's own directory when exactly
// one is found; otherwise the one the user picks in the file dialog; nothing
// when the user cancels.
std::optional<FoundRoot> discover_root();

// Set by tests only, to a directory: discovery then follows only the running
// instances whose image lies below it, so that a test sees its own instances
// and none of those that other work runs on the same machine. Unset, every
// instance counts.
inline constexpr char16_t kDiscoveryTestScopeVariable[] = u"CORVELLIUM_DISCOVERY_TEST_SCOPE";

// Returns `root` made absolute and lexically normal once it is accepted;
// otherwise raises the refusal the user sees, its second line naming the
// directory and, when not empty, `origin`.
std::filesystem::path check_installation(const std::filesystem::path& root, const std::string& origin = "");

// The SHA-256 of the publisher's official trust/root.json, built in.
const std::string& official_trust_digest();

}  // namespace native_update
