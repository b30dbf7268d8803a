// Undoing an install that did not finish: the launcher transaction record of
// other update components first, then the install transaction journal.
#pragma once

#include "installation/installation.h"

namespace native_update {

// REQUIRES: the caller holds the update lease and the launch lease.
//
// An interrupted repair of the installed files is completed or undone first
// (recover_release_repair). An unfinished state/launcher-transaction.json has its launchers recovered
// and becomes "rolled_back". An unfinished state/transaction.json (any phase
// but "confirmed" and "rolled_back") is rolled back: database from its
// snapshot, launchers from the journal, then state/active.json,
// state/native-initial-verified.json and, when layered, state/launchers.json
// and state/app-active.json name the journal's `previous` release again; the
// journal becomes "rolled_back" last and the rolled-back status is published,
// its message naming the copy of the live database that the restore kept,
// if it kept one.
// A failure part-way leaves the journal unfinished, so running this again
// repeats the whole roll-back. Raises "Invalid recovery pointer" (nothing
// restored), the database restore's and the launcher recovery's errors, and
// file and JSON errors.
void recover_interrupted_install(InstallationContext& context);

}  // namespace native_update
