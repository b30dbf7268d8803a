#include "engine/installed_release.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "layered/bridge_policy.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// The calling thread and one more: a second reader keeps a device that
// serves reads in parallel busy while the first hashes; more would only
// contend for a desktop's disk.
constexpr std::size_t kHashThreads = 2;

struct Checked {
  fs::path path;
  const json* entry;
  FileMatch match;
};

// match_file for every element of `files`, shared between the calling thread
// and one more. The calling thread alone touches `context`.
void match_files(InstallationContext& context, std::vector<Checked>& files) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::exception_ptr failure;
  const auto work = [&](bool calling_thread) {
    for (std::size_t index = next++; index < files.size() && !stop; index = next++) {
      try {
        if (calling_thread) transfer_control_check(context);
        files[index].match = match_file(files[index].path, *files[index].entry);
      } catch (const Cancelled&) {
        const std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
        stop = true;
      } catch (const std::exception& error) {
        const std::lock_guard lock(mutex);
        if (!failure) {
          failure = std::make_exception_ptr(
              Error("Cannot read installed file: " + path_to_utf8(files[index].path) + " (" + error.what() + ")"));
        }
        stop = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t started = 1; started < std::min(kHashThreads, files.size()); ++started) {
    helpers.emplace_back(work, false);
  }
  work(true);
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  for (const Checked& file : files) remember_match(context, file.path, *file.entry, file.match);
}

// The regular files below `directory` by "/"-separated relative path, each
// entry's own attributes asked once: a link anywhere below is refused as an
// inspection of its path would refuse it, so that the files found need no
// inspection of their own. Raises "Reparse point in installation path", the
// Windows error "Inspect path", and the file-system error for
// "recursive_directory_iterator::operator++" when the walk fails.
// REQUIRES: `directory` has been inspected.
std::map<std::string, fs::path> regular_files_in(const fs::path& directory) {
  std::map<std::string, fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator entry(directory, error);
  for (const fs::recursive_directory_iterator end; !error && entry != end; entry.increment(error)) {
    platform::PathAttributes attributes;
    if (!platform::path_attributes(entry->path(), &attributes)) raise_windows_error("Inspect path");
    if (attributes.reparse_point) throw Error("Reparse point in installation path");
    if (attributes.regular) {
      files.emplace(to_utf8(entry->path().lexically_relative(directory).generic_u16string()), entry->path());
    }
  }
  if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", directory, error);
  return files;
}

}  // namespace

ReleaseDamage inspect_installed_release(InstallationContext& context, const fs::path& directory, const json& release) {
  ReleaseDamage damage;
  inspect_installation_path(directory);
  if (!fs::is_directory(path_status(directory))) {
    damage.absent = true;
    for (const json& entry : release.at("files")) damage.differing.push_back(&entry);
    return damage;
  }
  std::map<std::string, fs::path> present = regular_files_in(directory);
  std::vector<Checked> to_hash;
  std::set<const json*> missing;
  for (const json& entry : release.at("files")) {
    const auto found = present.find(required_text(entry, "path"));
    if (found == present.end()) {
      missing.insert(&entry);
      continue;
    }
    if (!already_verified(context, found->second, entry)) to_hash.push_back({found->second, &entry, {}});
    present.erase(found);
  }
  // The largest first, so that neither thread is left with one at the end.
  std::stable_sort(to_hash.begin(), to_hash.end(), [](const Checked& a, const Checked& b) {
    return read_unsigned(*a.entry, "size") > read_unsigned(*b.entry, "size");
  });
  match_files(context, to_hash);
  for (const Checked& file : to_hash) {
    if (!file.match.matches) missing.insert(file.entry);
  }
  for (const json& entry : release.at("files")) {
    if (missing.contains(&entry)) damage.differing.push_back(&entry);
  }
  const bool component = optional_text(release, "kind") == "updater_bridge";
  for (const auto& [path, unused] : present) {
    (component && is_unlisted_component_file(path) ? damage.allowed : damage.unlisted).push_back(path);
  }
  return damage;
}

json native_release_record(const InstallationContext& context, const std::string& release_id) {
  return read_state_or_empty(context, "state/native-releases/" + release_id + ".json");
}

}  // namespace native_update
