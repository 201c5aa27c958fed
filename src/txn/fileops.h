// File operations of a transaction: the only way a transaction changes the
// target system.
//
// Each operation names one destination (relative to the target root) that
// receives a staged file, becomes a directory, or is deleted. The list is the
// order of application; recovery undoes it in reverse. An operation's position
// n names its backup "<txn>/backup<n>" and its journal entry.
//
// replace() is the one atomic installation step: the content is copied to
// "<destination>.quarn-tmp" (created new, exact bits, fsynced), renamed over
// the destination, and the parent directory is flushed. A crash leaves either
// the old or the new content at the destination, and at worst a temporary
// file that recovery deletes and the next replace() removes first.
#pragma once

#include <stdint.h>

#include <string>

inline constexpr int ops_capacity = 4096;
inline constexpr char tmp_suffix[] = ".quarn-tmp";

struct Operation {
  std::string path;     // destination, relative to the target root; unique in the list
  std::string source;   // absolute path of the staged file to install
  std::string backup;   // "<txn>/backup<n>"
  uint32_t old_mode = 0;  // bits of what was there when added; 0 if nothing
  uint32_t new_mode = 0;  // bits for the installed file or created directory
  int had_old = 0;        // a regular file or directory was there when added
  int remove = 0;         // delete the destination
  int directory = 0;      // the destination is to be a directory
};

extern Operation ops[ops_capacity];
extern int nops;
// Absolute path of the transaction directory.
extern std::string txn;

// Appends an operation for `path` after checking its destination; sets path,
// backup, had_old and old_mode. The caller sets the rest.
Operation &add(const std::string &path);

// Refuses an absolute destination any of whose directories above it (the
// target root's own included) exists as anything but a real directory.
void check_parent(const std::string &absolute);

// Installs the content of the absolute file `source` at the relative
// destination `path` with bits `mode`, atomically and durably.
void replace(const std::string &source, const std::string &path, uint32_t mode);

// Deletes a file or a whole tree, never following links; a missing path is fine.
void remove_tree(const std::string &absolute);

// Copies the file an operation will replace or remove to its backup.
void backup_operation(const Operation &op);

// Carries out one operation on the target system.
void apply_operation(const Operation &op);

// Empties the operation list (for tests).
void clear_ops();
