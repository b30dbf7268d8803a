// Raw file operations. The rules built on them (retries, limits, names of the
// temporary files) live in foundation/.
//
// Common semantics: every function reports failure by returning false with the
// Windows error number as the thread's last error (platform/errors.h).
// Windows: CreateFileW and friends; sharing modes as each function says.
// Every absolute path reaches them in the long form (\\?\, \\?\UNC\), so no
// call refuses a path for being 260 characters or longer; what the backend
// does not call itself (the standard library's file system, SQLite, process
// starts) has the manifest's longPathAware, which the system honours where
// its long-path setting is on.
// POSIX: open/read/write/fsync; sharing modes do not exist, so they are not
// enforced.
// The durable operations (creating, writing, flushing, renaming, removing and
// copying files, flushing directories) pass through the test hook of
// platform/fault_injection.h.
// POSIX: only regular files are opened (anything else fails with 5, as a
// directory does on Windows; a FIFO never blocks the open). Files created by
// open_for_writing and copy_file_no_replace are release files, created 0755
// before the umask so that they can be started, as any file can on Windows;
// create_new_file makes state files, 0644.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace native_update::platform {

struct FileIdentity;

// An open file; closed on destruction.
class File {
 public:
  File() = default;
  // Backend use: adopts a native handle (HANDLE or file descriptor).
  explicit File(std::intptr_t native) : handle_(native) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != kInvalid; }
  std::intptr_t native() const { return handle_; }
  void close();

  // Reads up to `capacity` bytes; `*got` is 0 at end of file.
  bool read(void* buffer, std::size_t capacity, std::size_t* got);
  // Writes up to `size` bytes; `*written` may be less than `size`.
  bool write(const void* buffer, std::size_t size, std::size_t* written);
  bool size(std::uint64_t* size);
  // The identity of the open file, as file_identity gives it.
  bool identity(FileIdentity* identity) const;
  // Returns once the file's data is on stable storage.
  bool flush();
  // flush, counted as the flush of `path` among the durable operations: for
  // a file the caller opened there and flushes later or on another thread.
  bool flush(const std::filesystem::path& path);

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// A directory held open while a batch of files is made in it.
// POSIX: open(O_DIRECTORY | O_NOFOLLOW). While it is held, the functions of
// this file name a path below the held path (as given, lexically; the
// nearest held one) relative to the handle: openat, renameat2, fstatat,
// unlinkat, never following a final link (a link there is opened as
// nothing, 5, and path_attributes reports it as a reparse point, as it does
// an entry on another file system, a mount). So a link put in place of the
// directory or one of its ancestors after it was opened changes nothing for
// them.
// Windows: CreateFileW of the directory (FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OPEN_REPARSE_POINT, sharing all, so that it hinders nobody).
// Win32 has no call relative to a directory handle: names are resolved from
// the root as before.
// Held directories may overlap in time and be used from any thread; a
// HeldDirectory must outlive the calls that name files in it.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  HeldDirectory(HeldDirectory&& other) noexcept;
  HeldDirectory& operator=(HeldDirectory&& other) noexcept;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory();

  // Backend use.
  explicit HeldDirectory(std::intptr_t native) : handle_(native) {}
  std::intptr_t native() const { return handle_; }

 private:
  void release();

  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
};

// Holds the existing directory `path` (absolute and lexically normal, already
// inspected by the caller).
bool hold_directory(const std::filesystem::path& path, HeldDirectory* held);

// What inspect_below_held_directory found.
enum class HeldPath {
  not_held,       // no held directory above the path, or no way to tell
  clear,          // no element below the held directory is a link or a mount
  reparse_point,  // one is
};

// Examines the elements of `path` (absolute and lexically normal) below the
// held directory nearest above it, relative to its handle, in one call: a
// link, or an entry of another file system, is reported as a reparse point;
// a missing element ends the walk (nothing below it can exist). Links above
// the held directory play no part. A file directly in the held directory
// needs no call: the functions here refuse or report a link or a mount there
// themselves (see HeldDirectory). False, with the error, only when the
// examination itself fails. POSIX: openat2 (O_PATH, RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV); where the kernel lacks it,
// not_held. Windows: always not_held.
bool inspect_below_held_directory(const std::filesystem::path& path, HeldPath* verdict);

// Opens an existing file for reading, sharing read, write and delete.
bool open_for_reading(const std::filesystem::path& path, File* file);
// Creates a new file for writing, shared with nobody; fails with 80 when it
// exists.
bool create_new_file(const std::filesystem::path& path, File* file);

// Opens a file for writing, sharing reads, creating it when missing; the
// writes go to its end with `append`, else the file is emptied first.
bool open_for_writing(const std::filesystem::path& path, bool append, File* file);

// Renames `from` to `to`. Without `replace` an existing destination fails
// with 183 (POSIX: RENAME_NOREPLACE). Never copies across volumes (17). On
// failure nothing was renamed, so the call may simply be repeated.
// Windows: MOVEFILE_WRITE_THROUGH, durable on return. POSIX: renameat2; the
// rename is durable only once flush_directory has run on the directories of
// both names, which the caller does once, after the rename succeeded.
bool move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool replace);

// Starts writing the cached data of the existing file `path` back to storage
// and returns without waiting. Advisory: nothing is promised until a flush.
// Windows: nothing (the cache manager's lazy writer is already at it). POSIX:
// sync_file_range(SYNC_FILE_RANGE_WRITE) over the whole file.
void start_write_back(const std::filesystem::path& path);

// Puts the data of the existing file `path`, written through any handle, on
// stable storage. Windows: CreateFileW (write access, sharing reads, existing
// file only), FlushFileBuffers. POSIX: open for writing, fsync. Counts as a
// flush of the durable operations, naming `path`.
bool flush_existing_file(const std::filesystem::path& path);

// flush_existing_file for every file of `paths`, several at a time, so that
// storage commits them together instead of one after another. On failure
// some may not have been flushed; the error is that of one failed flush.
// The paths are native text, light enough to list a whole release.
bool flush_existing_files(const std::vector<std::filesystem::path::string_type>& paths);

// A file the caller holds open for writing, and where it opened it.
struct OpenFile {
  std::filesystem::path::string_type path;
  File file;
};

// flush_existing_files for files already open: each flushed through its own
// handle (File::flush naming its path), none opened again.
bool flush_open_files(std::vector<OpenFile>& files);

// Puts the entries of `directory` (created, renamed or removed names) on stable
// storage. Windows: nothing to do (the file system journals names and renames
// are written through), but it still counts as a durable operation so both
// backends number their operations alike. POSIX: fsync of the directory.
bool flush_directory(const std::filesystem::path& directory);
bool delete_file(const std::filesystem::path& path);

// Copies the file `from` to the new file `to`, failing with 80 when `to`
// exists; the copy's data is on stable storage on return, so a rename that
// publishes it cannot outlive its contents in a crash. On failure no partial
// copy is left. The copy is an ordinary writable file whatever the source's
// attributes. Windows: CopyFileW (fail if exists), the read-only attribute
// cleared, then FlushFileBuffers. POSIX: copy_file_started, then fsync.
bool copy_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same copy, not yet durable: it is left open for reading and writing in
// `copy`, at its start, its write-back under way, so that the caller can read
// it back meanwhile (through `copy` or by its path) and then make it durable
// with copy->flush(). On failure no partial copy is left.
// Windows: CopyFileW (fail if exists), the read-only attribute cleared, the
// copy opened sharing reads. POSIX: O_EXCL create (0755), copy_file_range (or
// read/write where the file systems cannot), write-back started as it goes.
// `progress`, when given, hears on the copying thread how many bytes of the
// copy are in place so far (Windows: CopyFileExW's progress routine instead
// of CopyFileW).
using CopyProgress = std::function<void(std::uint64_t copied)>;
bool copy_file_started(const std::filesystem::path& from, const std::filesystem::path& to, File* copy,
                       const CopyProgress& progress = nullptr);

// The bytes free for the calling user on the volume that holds `path`.
// Windows: GetDiskFreeSpaceExW, the available-to-caller figure. POSIX:
// statvfs, f_bavail * f_frsize (the blocks left to unprivileged users).
// A figure set with inject_available_space (platform/fault_injection.h) is
// reported instead of asking the system.
bool available_space(const std::filesystem::path& path, std::uint64_t* bytes);

// The path made absolute by the platform's full-path rules (against the current
// directory). Not normalised beyond what the platform does itself.
bool full_path(const std::filesystem::path& path, std::filesystem::path* absolute);

// Whether an installation may live on the volume of `normal` (absolute and
// lexically normal; `given` is the text it was made from).
// Windows: the root name is a drive letter and a colon (no UNC, no \\?\).
// POSIX: `given` does not start with exactly "//", and the nearest existing
// ancestor of `normal` is not on a network file system.
bool is_local_volume(const std::filesystem::path& given, const std::filesystem::path& normal);

struct PathAttributes {
  bool directory = false;
  // Windows: FILE_ATTRIBUTE_REPARSE_POINT. POSIX: a symbolic link (lstat).
  bool reparse_point = false;
  // Neither a directory nor a reparse point. Windows: nor a device. POSIX: a
  // regular file (not a FIFO, socket or device).
  bool regular = false;
};

// Attributes of an existing path, not following a final link. Absence is a
// failure with 2 or 3.
bool path_attributes(const std::filesystem::path& path, PathAttributes* attributes);

// Which directory a path reaches: its volume and its number there. Two paths
// name one directory exactly when their identities are equal, however each is
// spelled (Windows: another drive letter mapped or SUBST to it, an 8.3 short
// name, another letter case). Links are followed. Windows: CreateFileW
// (attributes only, sharing all, FILE_FLAG_BACKUP_SEMANTICS),
// GetFileInformationByHandle (volume serial number, file index). POSIX: stat
// (st_dev, st_ino). Anything but a directory fails with 3.
struct DirectoryIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};
bool directory_identity(const std::filesystem::path& path, DirectoryIdentity* identity);

// One state of one regular file. Two equal identities taken at different times
// mean the file was neither written, truncated, replaced nor renamed between
// them: the change time moves with each of those, and the owner cannot set it.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  // 100-nanosecond intervals since 1601-01-01 UTC, the file system's own
  // count on Windows (FILETIME).
  std::uint64_t write_time = 0;
  std::uint64_t change_time = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path`, not following a final link; 5
// for anything else. Windows: CreateFileW (attributes only, sharing all,
// FILE_FLAG_OPEN_REPARSE_POINT), GetFileInformationByHandle and the
// ChangeTime of GetFileInformationByHandleEx(FileBasicInfo). POSIX: lstat
// (st_dev, st_ino, st_size, st_mtim counted from 1601, st_ctim).
bool file_identity(const std::filesystem::path& path, FileIdentity* identity);

}  // namespace native_update::platform
