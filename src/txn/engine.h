// The transaction engine: carries out one plan on the target system.
//
// Sequence and what an interruption at each point leaves (recover() in
// txn/journal.h handles every case):
//   1. plan (txn/plan.h), print, ask the caller's    nothing written
//      confirm, check free space (txn/space.h)
//   2. create the transaction directory              -> transaction_started
//   3. download, verify and stage the archives       directory without "active":
//      while new.db is written (txn/writers.h),      discarded, system untouched
//      write old.db, back up every file to be
//      replaced or removed
//   4. write the journal, then "active"              from here: rolled back
//   5. apply the operations in list order
//   6. replace installed.json with new.db            the commit point: confirmed
//   7. add the history line (txn/history.h)
//   8. delete the transaction directory
#pragma once

#include <string>
#include <vector>

// Set once the transaction directory exists; read by the driver after a
// failure to decide whether the live system must be rolled back.
extern int transaction_started;
// Set just before installed.json is replaced with new.db: until then a
// failure in this process knows the transaction did not commit.
extern int commit_begun;

// Set by a command for which a plan that changes nothing but the install
// reasons of installed packages is still carried out, as a transaction of
// the database alone (install); otherwise such a plan is up to date.
extern int commit_reasons;

// What the command line decides for one transaction.
struct TransactOptions {
  bool dry_run = false;  // stop once the plan is printed
  // once confirmed, fetch the archives into the package cache and stop
  bool download_only = false;
  // Called once the plan is printed, before anything is written; refuses the
  // plan by failing. None: the plan is applied without asking.
  void (*confirm)() = nullptr;
};

// Carries out the plan left in `chosen`. Returns after a dry run, when there
// is nothing to do, or after a complete transaction; fails otherwise.
void transact(const TransactOptions &options);

// The transaction of the database alone: replaces the installed database
// with one written from `installed` as the records now are (their install
// reasons changed), journaled like every transaction, with no operations, so
// that an interruption is rolled back to the database as loaded or found
// committed. The test stop after operation 0 ends the process once the
// journal is active.
void transact_database();

// Whether a record of `installed` has an install reason other than the one
// it was loaded with.
bool reason_changed(int i);
