#include "foundation/paths.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxPathUnits = 259;
constexpr std::size_t kMaxDirectoryUnits = 247;

constexpr bool kWideNames = sizeof(fs::path::value_type) == sizeof(char16_t);

// Whether `path` is already what normalise_path makes of it, as nearly every
// path joined below a root is: absolute from "/" or a drive's "X:\", its
// separators the platform's own and single, no "." or ".." element, no
// element ending in a dot or a space (which Windows drops), no separator at
// its end.
bool is_plainly_normal(const fs::path& path) {
  constexpr auto separator = fs::path::preferred_separator;
  const fs::path::string_type& text = path.native();
  std::size_t from = 0;
  if (!text.empty() && text[0] == separator) {
    from = 1;
  } else if (text.size() >= 3 && text[1] == ':' && text[2] == separator) {
    from = 3;
  }
  if (from == 0 || !path.is_absolute()) return false;
  std::size_t start = from;
  for (std::size_t at = from; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != separator) {
      if (text[at] == '/') return false;  // the other separator, on Windows
      continue;
    }
    const std::size_t length = at - start;
    if (at == text.size() && length == 0 && start == from) break;  // the root alone
    if (length == 0 || (length == 1 && text[start] == '.') ||
        (length == 2 && text[start] == '.' && text[start + 1] == '.') || text[at - 1] == '.' || text[at - 1] == ' ') {
      return false;
    }
    start = at + 1;
  }
  return true;
}

// The UTF-16 code units of a native path text, as Windows counts its length.
std::size_t utf16_units(const fs::path::string_type& text) {
  if constexpr (kWideNames) {
    return text.size();
  } else {
    // UTF-8: one unit for each character, two for one beyond the BMP.
    std::size_t units = 0;
    for (const auto c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte & 0xC0) != 0x80) ++units;
      if (byte >= 0xF0) ++units;
    }
    return units;
  }
}

// A checked relative path ("/"-separated UTF-8) as native path text, with
// the platform's separator; UTF-8 that does not convert is refused as
// path_from_utf8 refuses it.
fs::path::string_type native_text(std::string_view relative) {
  const std::u16string wide = to_utf16(relative);
  if constexpr (kWideNames) {
    fs::path::string_type text(wide.begin(), wide.end());
    std::replace(text.begin(), text.end(), static_cast<fs::path::value_type>('/'), fs::path::preferred_separator);
    return text;
  } else {
    return fs::path::string_type(relative.begin(), relative.end());
  }
}

// normalise_path of the base of a join, as native text: a batch joins
// thousands of paths to a few bases in turn, and an absolute one normalises
// the same way each time.
fs::path::string_type normal_base(const fs::path& base) {
  if (!base.is_absolute()) return normalise_path(base).native();
  struct Known {
    fs::path::string_type base;
    fs::path::string_type normal;
  };
  constexpr std::size_t kKept = 4;
  thread_local std::array<Known, kKept> known;
  thread_local std::size_t next = 0;
  for (const Known& entry : known) {
    if (entry.base == base.native()) return entry.normal;
  }
  Known& entry = known[next++ % kKept];
  entry.normal = normalise_path(base).native();
  entry.base = base.native();
  return entry.normal;
}

bool is_unsafe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return true;
  if (segment.back() == '.' || segment.back() == ' ') return true;
  for (const char c : segment) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    switch (c) {
      case ':': case '<': case '>': case '"': case '|': case '?': case '*': case '~':
        return true;
      default:
        break;
    }
  }
  return false;
}

bool is_reserved_device_stem(std::string_view segment) {
  // The longest reserved stem, CONOUT$, is 7 bytes of UTF-8, as is COM with a
  // superscript digit; trailing spaces and dots do not count.
  std::string_view bytes = segment.substr(0, segment.find('.'));
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  if (bytes.size() < 3 || bytes.size() > 7) return false;
  // Each reserved stem begins with one of these letters.
  const char first = static_cast<char>(bytes.front() & ~0x20);
  if (first != 'A' && first != 'C' && first != 'L' && first != 'N' && first != 'P') return false;
  std::u16string stem = to_utf16(bytes);
  while (!stem.empty() && (stem.back() == u' ' || stem.back() == u'.')) stem.pop_back();
  for (char16_t& c : stem) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  for (const std::u16string_view name : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"}) {
    if (stem == name) return true;
  }
  if (stem.size() != 4) return false;
  const std::u16string_view prefix = std::u16string_view(stem).substr(0, 3);
  const char16_t digit = stem[3];
  return (prefix == u"COM" || prefix == u"LPT") &&
         ((digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3');
}

// The type of the entry at `path` without following a final link, from the
// platform's attributes (the standard library follows links on Windows).
fs::file_status query_status(const fs::path& path, const char* operation) {
  platform::PathAttributes attributes;
  if (!platform::path_attributes(path, &attributes)) {
    const std::uint32_t error = platform::last_error();
    if (error == platform::kFileNotFound || error == platform::kPathNotFound) return fs::file_status(fs::file_type::not_found);
    throw fs::filesystem_error(operation, path, platform::system_error_code(error));
  }
  if (attributes.reparse_point) return fs::file_status(fs::file_type::symlink);
  if (attributes.directory) return fs::file_status(fs::file_type::directory);
  return fs::file_status(attributes.regular ? fs::file_type::regular : fs::file_type::unknown);
}

// The directories of the InspectedDirectory objects alive, on any thread.
std::shared_mutex held_mutex;
std::vector<const InspectedDirectory*> held_directories;

// A directory inspected before, and what it was then.
struct Held {
  fs::path path;
  platform::DirectoryIdentity identity;
};

// The living InspectedDirectory that holds `normal` furthest down, if any.
std::optional<Held> holder_of(const fs::path& normal) {
  const fs::path::string_type& text = normal.native();
  const InspectedDirectory* holder = nullptr;
  const std::shared_lock lock(held_mutex);
  for (const InspectedDirectory* held : held_directories) {
    const fs::path::string_type& prefix = held->path().native();
    if (text.size() > prefix.size() + 1 && text.compare(0, prefix.size(), prefix) == 0 &&
        text[prefix.size()] == fs::path::preferred_separator &&
        (holder == nullptr || prefix.size() > holder->path().native().size())) {
      holder = held;
    }
  }
  if (holder == nullptr) return std::nullopt;
  return Held{holder->path(), holder->identity()};
}

// Whether `normal` is the directory of a living InspectedDirectory.
bool is_held(const fs::path& normal) {
  const std::shared_lock lock(held_mutex);
  return std::any_of(held_directories.begin(), held_directories.end(),
                     [&](const InspectedDirectory* held) { return held->path().native() == normal.native(); });
}

// The inspection of `normal` below a directory inspected before: false,
// nothing decided, unless the directory's path still reaches it.
bool inspect_below(const Held& holder, const fs::path& normal) {
  platform::DirectoryIdentity identity;
  if (!platform::directory_identity(holder.path, &identity) || !(identity == holder.identity)) return false;
  fs::path built = holder.path;
  for (const fs::path& element : normal.lexically_relative(holder.path)) {
    built /= element;
    platform::PathAttributes attributes;
    if (!platform::path_attributes(built, &attributes)) {
      const std::uint32_t error = platform::last_error();
      // Nothing below a missing element can exist either.
      if (error == platform::kFileNotFound || error == platform::kPathNotFound) return true;
      raise_windows_error("Inspect path");
    }
    if (attributes.reparse_point) throw Error("Reparse point in installation path");
  }
  return true;
}

}  // namespace

InspectedDirectory::InspectedDirectory(const fs::path& directory) : path_(normalise_path(directory)) {
  inspect_installation_path(path_);
  if (!platform::hold_directory(path_, &held_) || !platform::directory_identity(path_, &identity_)) {
    raise_windows_error("Inspect path");
  }
  const std::unique_lock lock(held_mutex);
  held_directories.push_back(this);
}

InspectedDirectory::~InspectedDirectory() {
  const std::unique_lock lock(held_mutex);
  held_directories.erase(std::find(held_directories.begin(), held_directories.end(), this));
}

std::unique_ptr<InspectedDirectory> inspect_existing_directory(const fs::path& directory) {
  if (!fs::is_directory(path_status(directory))) return nullptr;
  return std::make_unique<InspectedDirectory>(directory);
}

fs::path normalise_path(const fs::path& path) {
  if (is_plainly_normal(path)) return path;
  fs::path absolute;
  if (!platform::full_path(path, &absolute)) raise_windows_error("Resolve path");
  fs::path normal = absolute.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

void inspect_installation_path(const fs::path& path) {
  const fs::path normal = normalise_path(path);
  // Below a held directory, from its handle where the platform can.
  platform::HeldPath below = platform::HeldPath::not_held;
  if (!platform::inspect_below_held_directory(normal, &below)) raise_windows_error("Inspect path");
  if (below == platform::HeldPath::reparse_point) throw Error("Reparse point in installation path");
  if (below == platform::HeldPath::clear) return;
  if (const std::optional<Held> holder = holder_of(normal); holder && inspect_below(*holder, normal)) return;
  // A refused root (a share, a device namespace) is refused before anything
  // below it is touched. The volume itself is asked after the walk, about the
  // deepest element that exists, instead of about each missing one above the
  // path in turn; its refusal still comes before the walk's.
  if (!platform::is_local_volume(path, normal.root_path())) throw Error("Use a local drive installation directory");
  fs::path built = normal.root_name() / normal.root_directory();
  fs::path deepest = built;
  std::optional<std::uint32_t> failure;
  bool reparse_point = false;
  for (const fs::path& element : normal.relative_path()) {
    built /= element;
    platform::PathAttributes attributes;
    if (!platform::path_attributes(built, &attributes)) {
      const std::uint32_t error = platform::last_error();
      // Nothing below a missing element can exist either.
      if (error != platform::kFileNotFound && error != platform::kPathNotFound) failure = error;
      break;
    }
    deepest = built;
    if (attributes.reparse_point) {
      reparse_point = true;
      break;
    }
  }
  if (!platform::is_local_volume(path, deepest)) throw Error("Use a local drive installation directory");
  if (failure) {
    platform::set_last_error(*failure);
    raise_windows_error("Inspect path");
  }
  if (reparse_point) throw Error("Reparse point in installation path");
}

fs::file_status path_status(const fs::path& path) { return query_status(path, "status"); }

bool path_exists(const fs::path& path) { return query_status(path, "exists").type() != fs::file_type::not_found; }

bool is_absolute_path_text(std::u16string_view text) {
  const auto separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  const auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  if (text.size() >= 3 && letter(text[0]) && text[1] == u':' && separator(text[2])) return true;
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return true;
  // The platform's own form: "/x" on POSIX; on Windows exactly the forms above.
  return fs::path(text).is_absolute();
}

void ensure_parent_directories(const fs::path& path) {
  inspect_installation_path(path);
  const fs::path parent = normalise_path(path).parent_path();
  if (is_held(parent)) return;  // it exists, held open
  std::vector<fs::path> missing;
  for (fs::path directory = parent; !path_exists(directory); directory = directory.parent_path()) {
    missing.push_back(directory);
  }
  if (missing.empty()) return;
  // Outermost first; each new name is durable once its parent is flushed.
  for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
    std::error_code error;
    if (!fs::create_directory(*directory, error) && error) {
      throw fs::filesystem_error("create_directories", *directory, error);
    }
    if (!platform::flush_directory(directory->parent_path())) raise_windows_error("Flush directory");
  }
  inspect_installation_path(path);
}

fs::path join_relative_lexically(const fs::path& base, std::string_view relative) {
  if (relative.empty() || relative.find('\\') != std::string_view::npos) {
    throw Error("Invalid relative path");
  }
  fs::path::string_type joined = normal_base(base);
  const std::size_t base_size = joined.size();
  if (relative.back() == '/') throw Error("Empty path component");
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    if (is_unsafe_segment(segment)) throw Error("Unsafe Windows path");
    if (is_reserved_device_stem(segment)) throw Error("Reserved Windows path");
    start = end + 1;
  }
  // Every element checked: the path is written out once and parsed once.
  // A lexically normal base ends with a separator only at its root.
  if (joined.back() != fs::path::preferred_separator) joined += fs::path::preferred_separator;
  const std::size_t relative_from = joined.size();
  joined += native_text(relative);
  std::size_t directory_end = joined.rfind(fs::path::preferred_separator);
  if (directory_end < relative_from) directory_end = base_size;
  if (utf16_units(joined) > kMaxPathUnits || utf16_units(joined.substr(0, directory_end)) > kMaxDirectoryUnits) {
    throw Error("Installation path too long; choose a shorter directory");
  }
  return fs::path(std::move(joined));
}

fs::path join_relative(const fs::path& base, std::string_view relative) {
  fs::path result = join_relative_lexically(base, relative);
  inspect_installation_path(result);
  return result;
}

fs::path InspectedDirectories::join(const fs::path& base, std::string_view relative, bool* in_existing_directory) {
  fs::path result = join_relative_lexically(base, relative);
  const fs::path parent = result.parent_path();
  auto known = directories_.find(parent.native());
  if (known == directories_.end()) {
    // Each held directory is an open handle: only a few at once.
    constexpr std::size_t kHeldAtOnce = 64;
    if (directories_.size() >= kHeldAtOnce) directories_.clear();
    const fs::file_status status = path_status(parent);
    std::unique_ptr<InspectedDirectory> held;
    if (fs::is_directory(status)) {
      held = std::make_unique<InspectedDirectory>(parent);
    } else if (status.type() != fs::file_type::not_found) {
      inspect_installation_path(result);  // a link there is refused, as join_relative refuses it
    }
    known = directories_.emplace(parent.native(), std::move(held)).first;
  }
  *in_existing_directory = known->second != nullptr;
  if (*in_existing_directory) inspect_installation_path(result);
  return result;
}

void InspectedDirectories::forget_directory_of(const fs::path& file) { directories_.erase(file.parent_path().native()); }

}  // namespace native_update
