/*
 * Wraps SQLite's default file layer in a second one that passes calls on, but asks the fault hook
 * before a write, truncation, sync, deletion or file creation and returns an SQLite error code in
 * place of the call when the hook says so. durable_vfs_name registers the layer on first use;
 * SQLite then opens files through vfs_open, which lays out the pair of files and picks a method
 * table, and later file calls arrive through that table. The layer functions depend on base_vfs,
 * which register_vfs sets before SQLite can see the layer.
 */
#include "database/durable_vfs.h"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <stdexcept>

#include "foundation/text.h"
#include "platform/fault_injection.h"

namespace native_update {
namespace {

using platform::DurableKind;
using platform::fail_durable_operation;

constexpr const char* kName = "corvellium-durable";

sqlite3_vfs* base_vfs = nullptr;
// SQLite keeps the pointer it is given at registration instead of copying the structure, so this
// needs static storage.
sqlite3_vfs durable_vfs{};

// Our file, with the default layer's file right behind it in the same block.
struct DurableFile {
  // Must stay the first member: SQLite passes around a sqlite3_file pointer, and the casts in real
  // and vfs_open take that address for the whole DurableFile.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<DurableFile*>(file)->real; }
// Needs a lower file that has methods. vfs_open ensures this by giving our file a table only when
// the lower file received one.
const sqlite3_io_methods* methods(sqlite3_file* file) { return real(file)->pMethods; }

int file_close(sqlite3_file* file) {
  const int result = methods(file)->xClose(real(file));
  // Null methods mark a file that is not open, so nothing is forwarded to the closed lower file.
  file->pMethods = nullptr;
  return result;
}
int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return methods(file)->xRead(real(file), buffer, amount, offset);
}
int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // Asked before the lower layer is called, so a failure injected here leaves the file's bytes as
  // they were.
  if (fail_durable_operation(DurableKind::write)) return SQLITE_IOERR_WRITE;
  return methods(file)->xWrite(real(file), buffer, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (fail_durable_operation(DurableKind::write)) return SQLITE_IOERR_TRUNCATE;
  return methods(file)->xTruncate(real(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
  if (fail_durable_operation(DurableKind::flush)) return SQLITE_IOERR_FSYNC;
  return methods(file)->xSync(real(file), flags);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) { return methods(file)->xFileSize(real(file), size); }
int file_lock(sqlite3_file* file, int lock) { return methods(file)->xLock(real(file), lock); }
int file_unlock(sqlite3_file* file, int lock) { return methods(file)->xUnlock(real(file), lock); }
int file_check_reserved(sqlite3_file* file, int* reserved) {
  return methods(file)->xCheckReservedLock(real(file), reserved);
}
int file_control(sqlite3_file* file, int operation, void* argument) {
  return methods(file)->xFileControl(real(file), operation, argument);
}
int file_sector_size(sqlite3_file* file) { return methods(file)->xSectorSize(real(file)); }
int file_device_characteristics(sqlite3_file* file) { return methods(file)->xDeviceCharacteristics(real(file)); }
// The shared-memory calls go through uncounted: they carry the WAL index, which SQLite can rebuild
// from the log.
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
  return methods(file)->xShmMap(real(file), region, size, extend, mapped);
}
int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  return methods(file)->xShmLock(real(file), offset, count, flags);
}
void file_shm_barrier(sqlite3_file* file) { methods(file)->xShmBarrier(real(file)); }
int file_shm_unmap(sqlite3_file* file, int delete_flag) { return methods(file)->xShmUnmap(real(file), delete_flag); }
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  return methods(file)->xFetch(real(file), offset, amount, pointer);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return methods(file)->xUnfetch(real(file), offset, pointer);
}

// One table per version of the method set, so that SQLite sees exactly the
// capabilities (shared memory for WAL, memory mapping) of the layer below.
sqlite3_io_methods make_methods(int version) {
  // Filled by position, so the order must follow sqlite3_io_methods. Members that came with a
  // later version than the one announced stay null.
  return {version,          file_close,          file_read,
          file_write,       file_truncate,       file_sync,
          file_size,        file_lock,           file_unlock,
          file_check_reserved, file_control,     file_sector_size,
          file_device_characteristics,
          version >= 2 ? file_shm_map : nullptr,
          version >= 2 ? file_shm_lock : nullptr,
          version >= 2 ? file_shm_barrier : nullptr,
          version >= 2 ? file_shm_unmap : nullptr,
          version >= 3 ? file_fetch : nullptr,
          version >= 3 ? file_unfetch : nullptr};
}
const sqlite3_io_methods kMethods[3] = {make_methods(1), make_methods(2), make_methods(3)};

// True only when the open may create the file and the lower layer reports that none exists. A
// temporary file without a name, or a failed existence query, counts as not new, so the hook is
// not asked.
bool is_new_file(sqlite3_filename name, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) == 0 || name == nullptr) return false;
  int exists = 0;
  return base_vfs->xAccess(base_vfs, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists == 0;
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* durable = reinterpret_cast<DurableFile*>(file);
  // The lower file starts one DurableFile further on: with 8-byte pointers that is byte 16 of the
  // block, whose size register_vfs announces in szOsFile.
  durable->real = reinterpret_cast<sqlite3_file*>(durable + 1);
  // SQLite calls xClose even after a failed open if methods are set. Clearing them first means
  // that the early return below causes no close of a lower file that was never opened.
  durable->base.pMethods = nullptr;
  // Creating a file is a durable operation like any other, named so that
  // the order of its flushes can be checked.
  if (is_new_file(name, flags) && fail_durable_operation(DurableKind::create, path_from_utf8(name))) {
    return SQLITE_CANTOPEN;
  }
  const int result = base_vfs->xOpen(base_vfs, name, durable->real, flags, out_flags);
  const sqlite3_io_methods* below = durable->real->pMethods;
  // A failed open may still hand back methods whose xClose must run.
  if (below != nullptr) {
    // Clamped to the versions that have a table here: a lower version 4 becomes 3 and uses
    // kMethods[2], while 0 becomes 1 and uses kMethods[0].
    const int version = below->iVersion < 1 ? 1 : below->iVersion > 3 ? 3 : below->iVersion;
    durable->base.pMethods = &kMethods[version - 1];
  }
  return result;
}
int vfs_delete(sqlite3_vfs*, const char* name, int sync_directory) {
  // Asked without looking for the file first, so deleting an absent name also counts as an
  // operation.
  if (fail_durable_operation(DurableKind::remove, path_from_utf8(name))) return SQLITE_IOERR_DELETE;
  return base_vfs->xDelete(base_vfs, name, sync_directory);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return base_vfs->xAccess(base_vfs, name, flags, result);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* message) { base_vfs->xDlError(base_vfs, size, message); }
// A function that returns a pointer to a function, as the xDlSym member requires; the trailing
// (void) belongs to the returned pointer's type.
void (*vfs_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return base_vfs->xDlSym(base_vfs, library, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* library) { base_vfs->xDlClose(base_vfs, library); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* now) { return base_vfs->xCurrentTime(base_vfs, now); }
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) {
  return base_vfs->xGetLastError ? base_vfs->xGetLastError(base_vfs, size, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
  // The integer clock exists only from layer version 2 on, so the version is tested before the
  // member is read. Otherwise the time in days is scaled to milliseconds: 0.5 days gives 43200000.
  if (base_vfs->iVersion >= 2 && base_vfs->xCurrentTimeInt64) return base_vfs->xCurrentTimeInt64(base_vfs, now);
  double days = 0;
  const int result = base_vfs->xCurrentTime(base_vfs, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

void register_vfs() {
  base_vfs = sqlite3_vfs_find(nullptr);
  if (base_vfs == nullptr) throw std::runtime_error("SQLite has no default file layer");
  // Version 2 is the one that adds xCurrentTimeInt64, set below; the system-call members of
  // version 3 are not offered.
  durable_vfs.iVersion = 2;
  // SQLite allocates this many bytes for each file, so it must cover both halves: 16 bytes of ours
  // and 120 below would make 136. With less, the lower layer would write past the block.
  durable_vfs.szOsFile = static_cast<int>(sizeof(DurableFile)) + base_vfs->szOsFile;
  durable_vfs.mxPathname = base_vfs->mxPathname;
  durable_vfs.zName = kName;
  durable_vfs.xOpen = vfs_open;
  durable_vfs.xDelete = vfs_delete;
  durable_vfs.xAccess = vfs_access;
  durable_vfs.xFullPathname = vfs_full_pathname;
  durable_vfs.xDlOpen = vfs_dl_open;
  durable_vfs.xDlError = vfs_dl_error;
  durable_vfs.xDlSym = vfs_dl_sym;
  durable_vfs.xDlClose = vfs_dl_close;
  durable_vfs.xRandomness = vfs_randomness;
  durable_vfs.xSleep = vfs_sleep;
  durable_vfs.xCurrentTime = vfs_current_time;
  durable_vfs.xGetLastError = vfs_get_last_error;
  durable_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  if (sqlite3_vfs_register(&durable_vfs, 0) != SQLITE_OK) throw std::runtime_error("Cannot register SQLite file layer");
}

}  // namespace

const char* durable_vfs_name() {
  static std::once_flag registered;
  // If register_vfs throws, the flag stays unset and the next call tries again; concurrent first
  // callers wait for the one that is registering.
  std::call_once(registered, register_vfs);
  return kName;
}

}  // namespace native_update
