// Installs the fake application (tools/fake_app) into test installations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/repository.h"

namespace native_update::testing {

// Where the build put gui.exe, CorvelliumCli.exe, CorvelliumCliCore.exe and
// Corvellium.exe.
std::filesystem::path fake_app_build_directory();

// Copies the three application executables into `directory` with
// `behaviour` as its fake-app.json; returns `directory`.
std::filesystem::path install_fake_application(const std::filesystem::path& directory,
                                               const nlohmann::json& behaviour = nlohmann::json::object());

// The same in root/versions/<release_id>.
std::filesystem::path install_fake_release(const std::filesystem::path& root, const std::string& release_id,
                                           const nlohmann::json& behaviour = nlohmann::json::object());

// A release whose probes are the fake application with `behaviour`, with its
// four launchers and a data file, each naming the release.
ReleaseFiles fake_release_files(const std::string& release_id,
                                const nlohmann::json& behaviour = nlohmann::json::object());

// fake_release_files whose launcher native-update/Corvellium.exe is the real
// fake launcher, so that once installed it starts the active release.
ReleaseFiles runnable_release_files(const std::string& release_id,
                                    const nlohmann::json& behaviour = nlohmann::json::object());

// Writes `files` below `directory` as an install leaves them: startable.
void write_runnable_files(const std::filesystem::path& directory, const ReleaseFiles& files);

// The launchers among `files` in their places below `root`, as the install of
// their release left them.
void write_runnable_launchers(const std::filesystem::path& root, const ReleaseFiles& files);

// Copies the launcher Corvellium.exe to the root.
void install_fake_launcher(const std::filesystem::path& root);

// Where the gui.exe in `directory` records its state: beside the directory,
// so that a version directory holds only its release's files.
std::filesystem::path gui_state_file(const std::filesystem::path& directory);

// Waits (up to 30 s) until the gui.exe in `directory` reports `state`
// ("running" or "closed") in its gui_state_file; returns its pid, or 0.
std::uint32_t wait_for_gui_state(const std::filesystem::path& directory, const std::string& state);

// Ends, on every path of a test, the gui.exe running from `directory`: asked
// to close first, killed when it does not.
class StartedApplication {
 public:
  explicit StartedApplication(std::filesystem::path directory) : directory_(std::move(directory)) {}
  StartedApplication(const StartedApplication&) = delete;
  StartedApplication& operator=(const StartedApplication&) = delete;
  ~StartedApplication();

 private:
  std::filesystem::path directory_;
};

// Kills a process a test left behind; for cleanup only.
void kill_process(std::uint32_t process_id);

}  // namespace native_update::testing
