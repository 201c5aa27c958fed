// The transaction directory, its journal, and recovery.
//
// Everything a transaction needs is prepared in "var/lib/quarn/txn" before
// the live system is touched: staged archives and files, old.db and new.db,
// backups of every file to be replaced or removed, and journal.json listing
// the operations in application order. The marker "active" is written last,
// after all of these are durable; from then on the live system may change.
//
// What recover() finds and does:
//   no directory                   nothing pending: returns silently
//   directory without "active"     never touched the system: deletes it
//   "active", installed.json equal to new.db
//                                  the commit happened: deletes the directory
//   "active", otherwise            frees what the transaction created (its
//                                  temporaries, new files, new directories),
//                                  then undoes the journal from the last entry
//                                  to the first, restores old.db, deletes the
//                                  directory
// Confirmed or rolled back, the transaction's history line is written
// (txn/history.h) before the directory is deleted.
// A failure leaves the directory in place for another attempt. The directory
// is always deleted marker first (and the marker's removal made durable), so
// an interrupted deletion never leaves "active" without what recovery needs.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/filenames.h"
#include "base/json.h"

inline constexpr int journal_entry_limit = 65536;

// One journal entry: what was at a destination before the transaction.
struct JournalEntry {
  std::string path;
  int had_old = 0;
  uint32_t mode = 0;
  int directory = 0;
};

// Writes journal.json for the operation list, then the marker, both durably.
void write_journal();

// Parses a journal text; every journal the engine can write fits.
std::unique_ptr<JsonDoc> parse_journal(const std::string &text);
// Checks the top level of a parsed journal and returns the entries' tokens.
std::vector<int> journal_entries(const JsonDoc &doc);
// Checks one entry.
JournalEntry journal_entry(const JsonDoc &doc, int index);

// Discards, confirms or rolls back the transaction directory. With
// `known_uncommitted`, the caller knows the commit has not happened (the
// transaction failed in this very process before it): an active transaction
// is then rolled back even when installed.json already equals new.db, as it
// does for a reinstall, whose database does not change.
void recover(bool known_uncommitted = false);

// Deletes the transaction directory: the marker first, made durable, then
// the rest, then the directory's own entry.
void remove_transaction();
