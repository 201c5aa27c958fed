// The free-space check of a transaction: before the transaction directory
// is made, whether every file system the transaction writes to has the
// blocks and the inodes it takes until the commit or a rollback. It only
// reads; nothing is written whatever it finds.
//
// With the state directory (staging, backups, databases, journal): the
// downloads, the staged payload and the backups, plus a reserve; an inode
// for every staged file and backup, for every file and directory the
// transaction creates there, plus a reserve. On each other file system a
// file is installed to (a separate usr/ or boot/): the files installed
// there, a block each at least, room for the largest file replaced there,
// plus a reserve; an inode for everything created there, and one more for
// the temporary that a replaced file is written through. A file system that
// reports a fragment size of 0 is not checked for space, one that reports
// no inodes is not checked for inodes.
#pragma once

#include "txn/plan.h"

// Checks the room for the operations in `ops`, planned with `counters`.
// Fails with "insufficient disk space for staging and rollback" or
// "insufficient free inodes for staging and rollback" when they would not
// fit, and with "cannot determine filesystem space: %s" when a file system
// cannot be asked.
void check_space(const PlanCounters &counters);
