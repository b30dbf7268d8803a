#include "support/durable_operations.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "foundation/text.h"
#include "launchers/launcher_table.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using platform::DurableKind;

namespace {

bool is_within(const fs::path& path, const fs::path& directory) {
  if (path.empty() || directory.empty()) return false;
  const fs::path relative = path.lexically_relative(directory);
  return !relative.empty() && *relative.begin() != "..";
}

std::string relative_text(const fs::path& path, const fs::path& root) {
  return to_utf8(path.lexically_relative(root).generic_u16string());
}

// A downloaded object is published into the cache one rename at a time, and
// the cache directory flushed once for the whole batch.
bool publishes_object(const fs::path& destination, const fs::path& root) {
  return destination.parent_path() == root / "cache" / "objects";
}

bool publishes(const fs::path& destination, const fs::path& root) {
  const std::string path = relative_text(destination, root);
  if (path.starts_with("state/")) return path.ends_with(".json");
  for (const LauncherPair& launcher : kLauncherTable) {
    if (path == launcher.target) return true;
  }
  return destination.parent_path() == root / "versions";
}

}  // namespace

std::vector<std::string> unprotected_publications(const std::vector<platform::DurableOperation>& operations,
                                                  const fs::path& root) {
  std::vector<std::string> faults;
  // Files the sequence created or wrote: true until their next flush.
  std::map<fs::path, bool> unflushed;
  // Directories where the sequence created a name that no directory flush
  // has made durable since.
  std::set<fs::path> unflushed_entries;
  // What a state document names that recovery will need: the database
  // snapshot and the copies kept beside it.
  const fs::path named_files = root / "state" / "database-backups";
  // Files created, opened or copied, the latest last: writes and flushes
  // through an open file belong to the latest one still there. A state
  // document's temporary file is written whole and renamed away, after which
  // writes go on to the file open before it.
  std::map<std::uint64_t, std::vector<fs::path>> open_files;  // by thread
  std::uint64_t thread = 0;
  const auto current = [&] {
    const std::vector<fs::path>& files = open_files[thread];
    return files.empty() ? fs::path() : files.back();
  };
  struct Awaited {
    std::size_t number;
    fs::path destination;
  };
  // The publication each thread awaits the directory flush of: threads run
  // side by side, so another thread's rename may come between one thread's
  // rename and its flush, but the flush is the renaming thread's to do.
  std::map<std::uint64_t, Awaited> awaited;
  // A batch of object renames whose directory flush may wait for the next
  // state document.
  std::optional<Awaited> batch;
  const auto named = [&](std::size_t number, const fs::path& path) {
    return "operation " + std::to_string(number) + " (rename to " + relative_text(path, root) + ")";
  };
  const auto require_directory_flush = [&](std::uint64_t of_thread) {
    const auto pending = awaited.find(of_thread);
    if (pending == awaited.end()) return;
    faults.push_back(named(pending->second.number, pending->second.destination) + " is not followed by a flush of " +
                     relative_text(pending->second.destination.parent_path(), root));
    awaited.erase(pending);
  };

  for (std::size_t index = 0; index < operations.size(); ++index) {
    const platform::DurableOperation& operation = operations[index];
    thread = operation.thread;
    switch (operation.kind) {
      case DurableKind::create:
      case DurableKind::open_for_writing:
      case DurableKind::copy:
        open_files[thread].push_back(operation.path);
        unflushed[operation.path] = true;
        unflushed_entries.insert(operation.path.parent_path());
        break;
      case DurableKind::write:
        if (!current().empty()) unflushed[current()] = true;
        break;
      case DurableKind::flush: {
        const fs::path flushed = operation.path.empty() ? current() : operation.path;
        if (!flushed.empty()) unflushed[flushed] = false;
        break;
      }
      case DurableKind::remove:
        unflushed.erase(operation.path);
        for (auto& [_, files] : open_files) std::erase(files, operation.path);
        break;
      case DurableKind::flush_directory:
        if (const auto pending = awaited.find(thread);
            pending != awaited.end() && pending->second.destination.parent_path() == operation.path) {
          awaited.erase(pending);
        }
        if (batch && batch->destination.parent_path() == operation.path) batch.reset();
        unflushed_entries.erase(operation.path);
        break;
      case DurableKind::rename: {
        require_directory_flush(thread);
        std::map<fs::path, bool> moved;
        for (auto file = unflushed.begin(); file != unflushed.end();) {
          if (file->first == operation.source || is_within(file->first, operation.source)) {
            const fs::path below = file->first.lexically_relative(operation.source);
            moved[file->first == operation.source ? operation.path : operation.path / below] = file->second;
            file = unflushed.erase(file);
          } else {
            ++file;
          }
        }
        std::set<fs::path> moved_entries;
        for (auto directory = unflushed_entries.begin(); directory != unflushed_entries.end();) {
          if (*directory == operation.source || is_within(*directory, operation.source)) {
            moved_entries.insert(operation.path / directory->lexically_relative(operation.source));
            directory = unflushed_entries.erase(directory);
          } else {
            ++directory;
          }
        }
        // A progress record names nothing.
        if (publishes(operation.path, root) && is_within(operation.path, root / "state") && batch &&
            operation.path != root / "state" / "update-status.json") {
          faults.push_back(named(batch->number, batch->destination) + " is not followed by a flush of " +
                           relative_text(batch->destination.parent_path(), root) + " before " +
                           relative_text(operation.path, root) + " is written");
          batch.reset();
        }
        if (publishes(operation.path, root) && is_within(operation.path, root / "state")) {
          for (const auto& [file, dirty] : unflushed) {
            if (dirty && is_within(file, named_files)) {
              faults.push_back(named(index + 1, operation.path) + " comes before " + relative_text(file, root) +
                               " is flushed");
            }
          }
          for (const fs::path& directory : unflushed_entries) {
            if (directory == named_files || is_within(directory, named_files)) {
              faults.push_back(named(index + 1, operation.path) + " comes before the entries of " +
                               relative_text(directory, root) + " are flushed");
            }
          }
        }
        if (publishes_object(operation.path, root)) {
          // Whoever wrote it: an earlier run may have ended before its flush.
          const auto object = moved.find(operation.path);
          if (object == moved.end() || object->second) {
            faults.push_back(named(index + 1, operation.path) + " publishes an object before it is flushed");
          }
          if (!batch) batch = Awaited{index + 1, operation.path};
        }
        if (publishes(operation.path, root)) {
          for (const auto& [file, dirty] : moved) {
            if (dirty) faults.push_back(named(index + 1, operation.path) + " publishes " + relative_text(file, root) +
                                        " before it is flushed");
          }
          for (const fs::path& directory : moved_entries) {
            faults.push_back(named(index + 1, operation.path) + " publishes " +
                             relative_text(directory.lexically_normal(), root) + " before its entries are flushed");
          }
          awaited.insert_or_assign(thread, Awaited{index + 1, operation.path});
        }
        unflushed_entries.insert(moved_entries.begin(), moved_entries.end());
        for (const auto& [file, dirty] : moved) unflushed[file] = dirty;
        for (auto& [_, files] : open_files) {
          std::erase_if(files, [&](const fs::path& file) {
            return file == operation.source || is_within(file, operation.source);
          });
        }
        break;
      }
    }
  }
  while (!awaited.empty()) require_directory_flush(awaited.begin()->first);
  if (batch) {
    faults.push_back(named(batch->number, batch->destination) + " is not followed by a flush of " +
                     relative_text(batch->destination.parent_path(), root));
  }
  return faults;
}

std::vector<std::string> names_windows_refuses(const std::vector<platform::DurableOperation>& operations) {
  constexpr std::size_t kElementUnits = 255;
  constexpr std::size_t kPathUnits = 259;
  constexpr std::size_t kDirectoryUnits = 247;
  std::set<fs::path> created;
  for (const platform::DurableOperation& operation : operations) {
    switch (operation.kind) {
      case DurableKind::create:
      case DurableKind::open_for_writing:
      case DurableKind::copy:
      case DurableKind::rename:
        created.insert(operation.path);
        break;
      default:
        break;
    }
  }
  std::vector<std::string> refused;
  for (const fs::path& name : created) {
    const std::string text = to_utf8(name.u16string());
    for (const fs::path& element : name) {
      if (element.u16string().size() > kElementUnits) refused.push_back("element over 255 units: " + text);
    }
    std::error_code error;
    const bool stays = fs::exists(fs::symlink_status(name, error));
    if (stays && (name.u16string().size() > kPathUnits || name.parent_path().u16string().size() > kDirectoryUnits)) {
      refused.push_back("kept name over the checked limits: " + text);
    }
  }
  return refused;
}

}  // namespace native_update::testing
