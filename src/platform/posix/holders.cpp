#include "platform/holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/posix/posix_error.h"
#include "platform/text.h"

namespace native_update::platform {
namespace fs = std::filesystem;
namespace {

// The file as the lock table spells it: major:minor:inode, the device in hex.
std::string lock_table_key(const struct stat& file) {
  char device[32];
  const int written = std::snprintf(device, sizeof device, "%02x:%02x:", ::major(file.st_dev), ::minor(file.st_dev));
  return std::string(device, written > 0 ? static_cast<std::size_t>(written) : 0) + std::to_string(file.st_ino);
}

// The pid named by a lock line for `key`: 0 when the line is about another
// file or is a waiter's ("->"), -1 for an open file description's lock.
long lock_line_pid(const std::string& line, const std::string& key) {
  if (line.find("->") != std::string::npos) return 0;
  std::istringstream fields(line);
  std::string previous;
  for (std::string field; fields >> field; previous = field) {
    if (field == key) return previous.empty() ? 0 : std::strtol(previous.c_str(), nullptr, 10);
  }
  return 0;
}

std::vector<long> numbered_entries(const std::string& directory) {
  std::vector<long> numbers;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return numbers;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of its own, which glibc makes safe
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && end != entry->d_name) numbers.push_back(number);
  }
  ::closedir(listing);
  return numbers;
}

// Whether process `pid` has a descriptor on `file` and, when `locked` asks
// for it, one whose open file description holds the lock `key`.
bool has_descriptor_on(long pid, const struct stat& file, const std::string& key, bool locked) {
  const std::string base = "/proc/" + std::to_string(pid);
  for (const long descriptor : numbered_entries(base + "/fd")) {
    struct stat target;
    const std::string number = std::to_string(descriptor);
    std::string link = base;
    link.append("/fd/").append(number);
    if (::stat(link.c_str(), &target) != 0) continue;
    if (target.st_dev != file.st_dev || target.st_ino != file.st_ino) continue;
    if (!locked) return true;
    std::string info_path = base;
    info_path.append("/fdinfo/").append(number);
    std::ifstream info(info_path);
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("lock:") && lock_line_pid(line.substr(5), key) != 0) return true;
    }
  }
  return false;
}

std::u16string executable_name(long pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code error;
  std::string name = fs::read_symlink(base + "/exe", error).filename().native();
  if (error) {
    std::ifstream command(base + "/comm");
    std::getline(command, name);
  }
  std::u16string text;
  utf8_to_utf16(name, &text, /*replace_invalid=*/true);
  return text;
}

}  // namespace

bool processes_holding(const fs::path& path, std::vector<ProcessEntry>* holders) {
  holders->clear();
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return posix::fail(errno);
  const std::string key = lock_table_key(file);
  bool locked = false;
  std::set<long> found;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    const long pid = lock_line_pid(line, key);
    if (pid != 0) locked = true;
    if (pid > 0) found.insert(pid);
  }
  const long self = ::getpid();
  for (const long pid : numbered_entries("/proc")) {
    if (pid != self && found.count(pid) == 0 && has_descriptor_on(pid, file, key, locked)) found.insert(pid);
  }
  found.erase(self);
  for (const long pid : found) holders->push_back({static_cast<std::uint32_t>(pid), executable_name(pid)});
  return true;
}

}  // namespace native_update::platform
