// The installation root and the paths below it. Paths are absolute and
// lexically normal; relative paths from documents and constants are UTF-8 with
// "/" and become paths below a base only through join_relative.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/files.h"

namespace native_update {

// Absolute (platform full-path rules against the current directory) and
// lexically normal, without a trailing separator.
std::filesystem::path normalise_path(const std::filesystem::path& path);

// Raises "Use a local drive installation directory" unless the path is on a
// local volume, and "Reparse point in installation path" when an existing
// element below the volume root is a reparse point (POSIX: a symbolic link).
// Elements that do not exist yet are fine.
void inspect_installation_path(const std::filesystem::path& path);

// A directory inspected once for a batch of files below it, and held open
// (platform::HeldDirectory) while it lives. Meanwhile inspect_installation_path
// of a path below it tests only what lies below it: from the held handle
// where the platform can (one call for the whole path; links above play no
// part, as the platform names the files below a held directory through its
// handle); elsewhere the directory's path is first confirmed to reach the
// directory inspected (the same identity), then each element below it is
// tested, and a link or junction put in place of the directory or an ancestor
// since reaches another directory, so that the path is inspected in full
// again. A link that leads back to the very directory inspected is not
// refused there: the files still land in it. For the many files of one
// download, one plan or one staged release. The directory must exist;
// inspect_installation_path's errors, or the Windows error "Inspect path".
class InspectedDirectory {
 public:
  explicit InspectedDirectory(const std::filesystem::path& directory);
  ~InspectedDirectory();
  InspectedDirectory(const InspectedDirectory&) = delete;
  InspectedDirectory& operator=(const InspectedDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const platform::DirectoryIdentity& identity() const { return identity_; }

 private:
  std::filesystem::path path_;
  platform::DirectoryIdentity identity_;
  platform::HeldDirectory held_;
};

// An InspectedDirectory of `directory` when a directory is there, else none.
std::unique_ptr<InspectedDirectory> inspect_existing_directory(const std::filesystem::path& directory);

// The directories of a batch of files, each inspected once: a plan or a
// staging that joins thousands of files in a few directories asks about each
// directory once, and about a file only where its directory exists. join
// gives the path join_relative gives, inspected as join_relative inspects it
// where its directory exists (through the held directory: no call of its
// own); where it does not, *in_existing_directory is false and nothing more
// is asked, as no file can be in it. A few directories are held at once;
// used on one thread.
class InspectedDirectories {
 public:
  std::filesystem::path join(const std::filesystem::path& base, std::string_view relative,
                             bool* in_existing_directory);
  // Forgets the directory of `file`, which the caller has just created.
  void forget_directory_of(const std::filesystem::path& file);

 private:
  // By native path text; none where the directory does not exist.
  std::unordered_map<std::filesystem::path::string_type, std::unique_ptr<InspectedDirectory>> directories_;
};

// The type of the file at `path`, not following a final link (on Windows
// either: a link or junction is file_type::symlink); absence is
// file_type::not_found, anything but a regular file, directory or link is
// file_type::unknown. Any other failed query raises the file-system error
// for the operation "status".
std::filesystem::file_status path_status(const std::filesystem::path& path);

// Whether an entry of any type is at `path` (a final link is not followed).
// A failed query other than absence raises the file-system error for the
// operation "exists".
bool path_exists(const std::filesystem::path& path);

// Whether the text of a path from the environment or a document is absolute:
// a drive letter, a colon and a slash or backslash, or two leading slashes or
// backslashes (a UNC or device root), on every platform; on POSIX also one
// leading slash. Anything else (a single leading backslash, "C:x") is
// relative.
bool is_absolute_path_text(std::u16string_view text);

// Creates the missing directories above `path`, flushing the parent of each
// new one so that the chain is durable; the path is inspected before and after.
// Raises the file-system error for "create_directories" or the Windows error
// "Flush directory".
void ensure_parent_directories(const std::filesystem::path& path);

// `relative` below `base`, refusing anything that could leave `base`, name a
// device or exceed the path limits of the installation's platform:
// "Invalid relative path", "Empty path component", "Unsafe Windows path",
// "Reserved Windows path", "Installation path too long; choose a shorter
// directory". The rules are the Windows ones on every platform, because the
// paths they guard are used on Windows.
std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view relative);

// join_relative's rules without its inspection of the result: for a path that
// is only checked now and inspected where it is used.
std::filesystem::path join_relative_lexically(const std::filesystem::path& base, std::string_view relative);

}  // namespace native_update
