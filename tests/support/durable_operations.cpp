#include "support/durable_operations.h"

#include <map>
#include <optional>
#include <set>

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
  fs::path current;
  struct Awaited {
    std::size_t number;
    fs::path destination;
  };
  std::optional<Awaited> awaited;
  const auto named = [&](std::size_t number, const fs::path& path) {
    return "operation " + std::to_string(number) + " (rename to " + relative_text(path, root) + ")";
  };
  const auto require_directory_flush = [&] {
    if (!awaited) return;
    faults.push_back(named(awaited->number, awaited->destination) + " is not followed by a flush of " +
                     relative_text(awaited->destination.parent_path(), root));
    awaited.reset();
  };

  for (std::size_t index = 0; index < operations.size(); ++index) {
    const platform::DurableOperation& operation = operations[index];
    switch (operation.kind) {
      case DurableKind::create:
      case DurableKind::open_for_writing:
      case DurableKind::copy:
        current = operation.path;
        unflushed[current] = true;
        unflushed_entries.insert(current.parent_path());
        break;
      case DurableKind::write:
        if (!current.empty()) unflushed[current] = true;
        break;
      case DurableKind::flush: {
        const fs::path& flushed = operation.path.empty() ? current : operation.path;
        if (!flushed.empty()) unflushed[flushed] = false;
        break;
      }
      case DurableKind::remove:
        unflushed.erase(operation.path);
        break;
      case DurableKind::flush_directory:
        if (awaited && awaited->destination.parent_path() == operation.path) awaited.reset();
        unflushed_entries.erase(operation.path);
        break;
      case DurableKind::rename: {
        require_directory_flush();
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
        if (publishes(operation.path, root)) {
          for (const auto& [file, dirty] : moved) {
            if (dirty) faults.push_back(named(index + 1, operation.path) + " publishes " + relative_text(file, root) +
                                        " before it is flushed");
          }
          for (const fs::path& directory : moved_entries) {
            faults.push_back(named(index + 1, operation.path) + " publishes " +
                             relative_text(directory.lexically_normal(), root) + " before its entries are flushed");
          }
          awaited = Awaited{index + 1, operation.path};
        }
        unflushed_entries.insert(moved_entries.begin(), moved_entries.end());
        for (const auto& [file, dirty] : moved) unflushed[file] = dirty;
        if (current == operation.source || is_within(current, operation.source)) current.clear();
        break;
      }
    }
  }
  require_directory_flush();
  return faults;
}

}  // namespace native_update::testing
