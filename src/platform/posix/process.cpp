#include "platform/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/posix/posix_error.h"
#include "platform/posix/startup.h"

namespace native_update::platform {
namespace fs = std::filesystem;

std::pair<int, char**>& posix::startup_arguments() {
  static std::pair<int, char**> arguments{0, nullptr};
  return arguments;
}

std::vector<std::u16string> command_line_arguments() {
  std::vector<std::u16string> arguments;
  const auto& [argc, argv] = posix::startup_arguments();
  for (int i = 1; i < argc; ++i) {
    const fs::path argument(argv[i]);
    arguments.push_back(argument.u16string());
  }
  return arguments;
}

void suppress_critical_error_boxes() {}

bool own_executable_path(fs::path* path) {
  std::error_code error;
  *path = fs::read_symlink("/proc/self/exe", error);
  return !error || posix::fail(error.value());
}

bool list_processes(std::vector<ProcessEntry>* processes) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return posix::fail(errno);
  processes->clear();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name) continue;
    const auto image = process_image_path(static_cast<std::uint32_t>(id));
    if (!image) continue;
    processes->push_back({static_cast<std::uint32_t>(id), image->filename().u16string()});
  }
  ::closedir(proc);
  return true;
}

std::optional<fs::path> process_image_path(std::uint32_t process_id) {
  std::error_code error;
  fs::path image = fs::read_symlink("/proc/" + std::to_string(process_id) + "/exe", error);
  if (error) return std::nullopt;
  return image;
}

}  // namespace native_update::platform
