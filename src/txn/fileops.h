// File operations of a transaction: the only way a transaction changes the
// target system.
//
// Each operation names one destination (relative to the target root) that
// receives a staged file, becomes a directory, or is deleted. The list is the
// order of application; recovery undoes it in reverse. An operation's position
// n names its backup "<txn_dir_path>/backup<n>" and its journal entry.
//
// replace() is the one atomic installation step: the content is copied to
// "<destination>.quarn-tmp" (created new, exact bits, fsynced), renamed over
// the destination, and the parent directory is flushed. A crash leaves either
// the old or the new content at the destination, and at worst a temporary
// file that recovery deletes and the next replace() removes first.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/filenames.h"
#include "base/flush_batch.h"

inline constexpr int ops_capacity = 65536;

struct Operation {
  std::string path;       // destination, relative to the target root; unique in the list
  std::string source;     // absolute path of the staged file to install
  std::string backup;     // "<txn_dir_path>/backup<n>"
  uint32_t old_mode = 0;  // bits of what was there when added; 0 if nothing
  uint32_t new_mode = 0;  // bits for the installed file or created directory
  uint64_t new_size = 0;  // bytes of the installed file, as far as planning knows
  int had_old = 0;        // a regular file or directory was there when added
  int remove = 0;         // delete the destination
  int directory = 0;      // the destination is to be a directory
  int move_source = 0;    // with a batch: the staged source may be moved into place
};

// The operations in order; nops is their count. Room for ops_capacity is
// reserved on the first add(), so a reference add() returns stays valid.
extern std::vector<Operation> ops;
extern int nops;
// path(txn_dir): the transaction directory under the target root, which
// holds the operations' staged sources, backups and journal. Set by
// transact() and recover() before anything is named below it.
extern std::string txn_dir_path;

// The directory below txn_dir_path that the archive of chosen[i] is staged
// into, and the path of its file k there.
std::string staging_dir(int i);
std::string staged_file(int i, int k);

// Appends an operation for `path` after checking its destination; sets path,
// backup, had_old and old_mode. The caller sets the rest.
Operation &add(const std::string &path);

// Installs the content of the absolute file `source` at the relative
// destination `path` with bits `mode`, atomically and durably (with a batch,
// durable once the batch is flushed). Directories it has to create are made
// durable in their parents too.
void replace(const std::string &source, const std::string &path, uint32_t mode,
             FlushBatch *batch = nullptr);

// replace() for a source that is already durable and is never written again:
// it is linked under the temporary name and renamed into place, so no byte
// is copied. Copies as replace() does where it cannot be linked or its bits
// are not `mode`.
void replace_by_link(const std::string &source, const std::string &path, uint32_t mode,
                     FlushBatch *batch = nullptr);

// Deletes a file or a whole tree, never following links; a missing path is fine.
void remove_tree(const std::string &absolute);

// Copies the file an operation will replace or remove to its backup; with
// `sync` false the copy is left for the caller to flush.
void backup_operation(const Operation &op, bool sync = true);

// Carries out one operation on the target system, flushing as it goes or, with
// a batch, recording what must be flushed before the commit. When it fails,
// the directories it made on the way are removed again where they are empty.
void apply_operation(const Operation &op, FlushBatch *batch = nullptr);

// Empties the operation list (for tests).
void clear_ops();
