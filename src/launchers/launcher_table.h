// The fixed launcher set: which release file becomes which installed
// launcher. Every part of the system that names launchers uses this table.
#pragma once

#include <array>
#include <string_view>

namespace native_update {

struct LauncherPair {
  std::string_view release_path;  // in the release manifest and the version directory
  std::string_view target;        // installed launcher, relative to the root
};

// In the order in which launchers are staged and replaced.
inline constexpr std::array<LauncherPair, 4> kLauncherTable = {{
    {"native-update/Corvellium.exe", "Corvellium.exe"},
    {"native-update/CorvelliumCli.exe", "CorvelliumCli.exe"},
    {"native-update/CorvelliumUpdater.exe", "updater/CorvelliumUpdater.exe"},
    {"native-update/NativeUpdateCenter.exe", "CorvelliumUpdate.exe"},
}};

// Which release the installed launcher set belongs to.
inline constexpr std::string_view kLauncherSetRecord = "state/launchers.json";

// Each replacement stages below <this><id>/new/ and keeps what it replaced
// below <this><id>/old/; nothing ever deletes these directories.
inline constexpr std::string_view kLauncherTransactions = "state/launcher-transactions/";

}  // namespace native_update
