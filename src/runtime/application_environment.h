// The environment a program of a version directory gets when the updater runs
// it: its own native components first on PATH, GStreamer pointed at the
// version's plugins and at a registry cache keyed by them, the installation's
// workspace and configuration, and none of the updater's probe or start-up
// variables.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "installation/installation.h"
#include "runtime/environment_block.h"

namespace native_update {

// The changes for programs started from `directory`, in a fixed order, for
// build_environment. Creates state/logs below the root and the registry cache
// directory. Directories are joined with relative names by the platform's
// path rules (Windows: a backslash, the name's own slashes kept); PATH entries
// are separated by ";" on Windows and ":" on POSIX. Raises the JSON library's
// type error when `legacy_workspace` or `config_path` is not text.
std::vector<EnvironmentChange> application_environment(const InstallationContext& context,
                                                       const std::filesystem::path& directory);

// The GStreamer registry cache file for `directory`, a version directory
// below `root`: "registry-<key>.bin" in LOCALAPPDATA/Corvellium/gstreamer, or
// in <root>/cache/gstreamer when LOCALAPPDATA is unset or empty. The key is a
// 64-bit FNV-1a over a version text, the canonical directory and the relative
// path, size and write time (100-nanosecond count) of every *.dll and
// gst-plugin-scanner.exe below its gstreamer folder, so an unchanged set of
// binaries in the same place reuses its cache. Best effort: what cannot be
// read only changes the key; the directory is created if it can be.
std::filesystem::path gstreamer_registry_path(const std::filesystem::path& root,
                                              const std::filesystem::path& directory);

// This process's value of the variable, empty when it is unset.
std::u16string environment_value(std::u16string_view name);

}  // namespace native_update
