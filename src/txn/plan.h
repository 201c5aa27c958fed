// Operation planning: turns the target state in `chosen` into the ordered
// list of file operations, prints one line per package change, and enforces
// the file rules: every managed file belongs to one package, nothing
// unmanaged is overwritten, files and directories never replace each other,
// and a configuration file the administrator changed is never silently
// overwritten or deleted. Planning only reads the live system.
#pragma once

#include <stdint.h>

struct PlanCounters {
  int changes = 0;              // packages installed, upgraded, reinstalled or removed
  uint64_t download_bytes = 0;  // archive sizes of the changed packages
  uint64_t staging_bytes = 0;   // staged payload plus backup copies, estimated
  uint64_t staging_files = 0;   // files and directories staging and backups create
};

// Fills `ops` (which must be empty, with `txn_dir_path` set) and returns the counters.
PlanCounters plan_operations();
