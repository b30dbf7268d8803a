// Which other processes hold a file: named to the user when a file or a lease
// stays busy, never closed, signalled or ended.
//
// Common semantics: the list names each process other than this one once, by
// its id and executable name, in no particular order; it is empty when none
// is found. A system that cannot tell is a failure (false, the Windows error
// number as the thread's last error), which callers treat as an empty list.
// Windows: the Restart Manager (RmStartSession, RmRegisterResources, RmGetList,
// RmEndSession) lists the processes that have the file open, lock or not;
// the executable name comes from the process's image path
// (QueryFullProcessImageNameW), else from the name the Restart Manager gives.
// POSIX: when the kernel's lock table (/proc/locks) has a lock on the file
// (matched by device and inode), its holders: the pid of a process-owned
// lock, and for a lock of an open file description (which names no pid) the
// processes whose descriptor on the file carries it (/proc/<pid>/fdinfo).
// Without a lock, the processes with a descriptor on the file
// (/proc/<pid>/fd). Processes whose descriptors this one may not read are
// missed; the executable name is the last element of /proc/<pid>/exe, or
// the process's command name (/proc/<pid>/comm) when that cannot be read.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/process.h"

namespace native_update::platform {

bool processes_holding(const std::filesystem::path& path, std::vector<ProcessEntry>* holders);

}  // namespace native_update::platform
