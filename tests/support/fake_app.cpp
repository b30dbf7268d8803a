#include "support/fake_app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "platform/process.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace fs = std::filesystem;

fs::path fake_app_build_directory() { return build_time_path(CORVELLIUM_FAKE_APP_DIR); }

fs::path install_fake_application(const fs::path& directory, const nlohmann::json& behaviour) {
  fs::create_directories(directory);
  for (const char* name : {"gui.exe", "CorvelliumCli.exe", "CorvelliumCliCore.exe"}) {
    // Overwriting lets a test install again into the same directory, for instance with another
    // behaviour.
    fs::copy_file(fake_app_build_directory() / name, directory / name, fs::copy_options::overwrite_existing);
  }
  write_file(directory / "fake-app.json", behaviour.dump());
  return directory;
}

fs::path install_fake_release(const fs::path& root, const std::string& release_id, const nlohmann::json& behaviour) {
  return install_fake_application(root / "versions" / release_id, behaviour);
}

ReleaseFiles fake_release_files(const std::string& release_id, const nlohmann::json& behaviour) {
  const fs::path build = fake_app_build_directory();
  ReleaseFiles files;
  for (const char* program : {"gui.exe", "CorvelliumCli.exe", "CorvelliumCliCore.exe"}) {
    files.push_back({program, read_file(build / program)});
  }
  files.push_back({"fake-app.json", behaviour.dump()});
  for (const char* launcher : {"native-update/Corvellium.exe", "native-update/CorvelliumCli.exe",
                               "native-update/CorvelliumUpdater.exe", "native-update/NativeUpdateCenter.exe"}) {
    // These launchers are plain text, not programs. Naming the release in them makes the bytes
    // differ between releases, so a test can tell whose launcher it finds.
    files.push_back({launcher, std::string("launcher ") + launcher + " of " + release_id});
  }
  files.push_back({"data/notes.txt", "release " + release_id});
  return files;
}

ReleaseFiles runnable_release_files(const std::string& release_id, const nlohmann::json& behaviour) {
  ReleaseFiles files = fake_release_files(release_id, behaviour);
  for (ReleaseFile& file : files) {
    // One launcher becomes a real program here; the other three keep their placeholder text.
    if (file.path == "native-update/Corvellium.exe") file.bytes = read_file(fake_app_build_directory() / "Corvellium.exe");
  }
  return files;
}

void write_runnable_files(const fs::path& directory, const ReleaseFiles& files) {
  write_files(directory, files);
  for (const ReleaseFile& file : files) {
    // Adds execute permission to what the file already has, since a program written as plain bytes
    // need not be executable on POSIX systems.
    fs::permissions(directory / path_from_utf8(file.path),
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  }
}

void write_runnable_launchers(const fs::path& root, const ReleaseFiles& files) {
  for (const LauncherPair& launcher : kLauncherTable) {
    for (const ReleaseFile& file : files) {
      // The table maps a path inside the release to a launcher's place below the root. An entry
      // whose release path is not in the list is skipped without an error.
      if (file.path == launcher.release_path) write_runnable_files(root, {{std::string(launcher.target), file.bytes}});
    }
  }
}

void install_fake_launcher(const fs::path& root) {
  fs::copy_file(fake_app_build_directory() / "Corvellium.exe", root / "Corvellium.exe",
                fs::copy_options::overwrite_existing);
}

fs::path gui_state_file(const fs::path& directory) {
  fs::path file = directory;
  // Appends to the name without a separator, so "versions/r1" gives "versions/r1.gui-state.json",
  // beside the directory and not in it. The path must not end in a separator, or the file would
  // land inside.
  return file += ".gui-state.json";
}

std::uint32_t wait_for_gui_state(const fs::path& directory, const std::string& state) {
  const fs::path file = gui_state_file(directory);
  // 1500 looks 20 ms apart allow about 30 seconds, plus the time spent reading. Running out
  // returns 0, which callers must take as a timeout and not as a process id.
  for (int i = 0; i < 1500; ++i) {
    std::error_code error;
    if (fs::exists(file, error)) {
      try {
        const nlohmann::json document = nlohmann::json::parse(read_file(file));
        if (document.value("state", "") == state) return document.at("pid").get<std::uint32_t>();
      } catch (const std::exception&) {
        // Replaced while read; look again.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Ends the application if its state file says "running". The process id comes from that file, so
// nothing has to be handed over when the application starts. Read and parse failures are caught
// because an exception leaving a destructor would end the test program.
StartedApplication::~StartedApplication() {
  std::uint32_t process_id = 0;
  try {
    const nlohmann::json state = nlohmann::json::parse(read_file(gui_state_file(directory_)));
    if (state.value("state", "") != "running") return;
    process_id = state.at("pid").get<std::uint32_t>();
  } catch (const std::exception&) {
    return;  // never started, or already gone
  }
  platform::request_close(process_id);
  // Asks first and kills second: 0 means "closed" did not appear in the time allowed, so the
  // process is ended by force.
  if (wait_for_gui_state(directory_, "closed") == 0) kill_process(process_id);
}

void kill_process(std::uint32_t process_id) {
  const std::string command = windows_paths() ? "taskkill /F /PID " + std::to_string(process_id) + " >NUL 2>&1"
                                              : "kill -9 " + std::to_string(process_id) + " 2>/dev/null";
  // The result is dropped because the process may have ended by itself in the meantime, which
  // makes the command fail.
  [[maybe_unused]] const int ignored = std::system(command.c_str());
}

}  // namespace native_update::testing
