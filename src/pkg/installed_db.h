// The installed database "var/lib/quarn/installed.json".
//
// It is never edited in place. A transaction writes two complete databases
// into its directory with db(): old.db (before) and new.db (after); commit
// copies new.db over installed.json and rollback copies old.db. Recovery tells
// whether a transaction committed by comparing digests of installed.json and
// new.db, which works because db() is deterministic: the same records in the
// same order always give the same bytes.
#pragma once

#include <stdint.h>

#include <string>

#include "base/fileio.h"
#include "base/filenames.h"
#include "pkg/manifest.h"

inline constexpr int installed_capacity = 8192;
// The largest database load_state() reads.
inline constexpr uint64_t installed_db_limit = 268435456;
static_assert(installed_db_limit <= json_text_limit);

// Installed packages in database order; owned here until the process ends.
extern Package *installed[installed_capacity];
extern int ninstalled;

// Reads the installed database of the target root into `installed`. A
// missing file is an empty system.
void load_state();

// The size in bytes of the database db() writes for these records.
uint64_t db_size(Package *const *records, int count);

// Refuses records whose database would be larger than load_state() reads:
// committed, it would leave a system that no command can read.
void check_db_size(Package *const *records, int count);

// Writes the first `count` records as a complete database to the absolute
// path `file`, replacing any file there, and makes it durable (with
// Flush::later the caller flushes it). Refuses, before writing, a database
// that would be too large to read back.
void db(const std::string &file, Package *const *records, int count, Flush flush = Flush::now);

// The text db() writes for these records.
std::string db_text(Package *const *records, int count);

// Writes the installed database exactly as it was read, whatever flags the
// command has changed in the records since; when the database file holds that
// text, links it to `file` instead.
void db_as_loaded(const std::string &file);

// Index in `installed` of the package with this name, or -1.
int find_installed(std::string_view name);

// Appends a record to `installed`, which takes it over; the name must not be
// there yet. The way records enter the table, so that find_installed finds
// them by name.
void add_installed(Package *p);

// Releases every installed record (for tests that load more than once).
void clear_installed();
