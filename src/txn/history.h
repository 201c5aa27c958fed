// The transaction history: one line in "var/lib/quarn/history.jsonl" for
// every transaction that began to change the system, written with its
// commit or its rollback, and the listing of those lines.
//
// A line is one compact JSON object, keys in this order:
//   {"id":"<16 hex digits>","time":<Unix seconds>,"command":["<word>",...],
//    "changes":[{"name":"<name>","old":<version or null>,"new":<version or
//    null>},...],"result":"<result>"}
// `id` names the transaction; `time` is when it was journaled; `command` is
// the command word and its operands as given; `changes` lists each changed
// package in plan order (old null: installed; new null: removed; both equal:
// reinstalled); `result` is one of the four below.
//
// Calling sequence, and what an interruption leaves:
//   1. before the journal: the pending record (the line without `result`)
//      is written durably into the transaction directory; the journal's
//      directory flush makes its entry durable before "active"
//   2. after the commit rename, or after a rollback: the line is added to a
//      copy of the history written under history_temporary, which is
//      renamed over the history and its directory flushed
//   3. the transaction directory is deleted, "active" first
// A cut before 2 leaves "active" and the pending record: recover writes the
// line with the outcome it gives. A cut after the rename but before 3 leaves
// the line already there: recover finds the id on the last line and replaces
// that line, so a transaction never has two. The history is only ever
// replaced whole, so no cut leaves half a line.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The results a line records.
inline constexpr char history_committed[] = "committed";
inline constexpr char history_rolled_back[] = "rolled back";
// Prefix of the result when `recover` finished the transaction.
inline constexpr char history_recovered[] = "recovered: ";

// The history's bound: once it would reach history_limit bytes, the oldest
// lines are dropped until what is kept fits in history_keep.
inline constexpr uint64_t history_limit = 1048576;
inline constexpr uint64_t history_keep = history_limit / 2;

// The command word and what followed it on the command line (its
// operands and its own options), as the history records them; set by the
// driver.
extern std::vector<std::string> history_command;

// Writes the pending record of the transaction in `chosen` (compared with
// `installed`; with `packages` false, a transaction of the database alone,
// which changes no package) into the transaction directory, durably; its
// entry becomes durable with the journal's.
void write_pending_history(bool packages = true);

// Adds the pending record of the transaction directory to the history with
// `result`, replacing the history's last line when it is this transaction's.
// Does nothing when the directory holds no pending record. Durable on
// return; a history that cannot be written is reported as a warning
// ("Warning: history not recorded: %s") and does not fail the command.
void record_history(const std::string &result);

// Prints the history, oldest first; only the last `last` records when it is
// positive. With `json`, one JSON array of the records as stored. A line
// that does not read as a record is skipped with a warning on standard error.
void print_history(int64_t last, bool json);
