// Flushing many files and directories at once. A transaction writes
// thousands of files and needs them durable only at a few moments: it
// writes them unflushed (Flush::later) and flushes them together, by fsyncs
// side by side or by one syncfs per file system.
//
// Calling sequence: write each file with Flush::later and add it to a
// FlushBatch, add each directory whose entries changed, pick the method
// with flush_method_for(), then flush() before the step that needs them on
// disk. A crash before flush() returns may leave any part of the batch on
// disk, or none of it; once it has returned, every file and entry is there.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "base/fileio.h"

// Flush many files, or many directories, side by side (see parallel.h). Every
// flush is attempted; the first failure in list order is then reported with
// the message of sync_file() or sync_directory().
void sync_files(const std::vector<std::string> &paths);
void sync_directories(const std::vector<std::string> &directories);

// How flush_together() makes many files and directories durable at once.
enum class FlushMethod {
  each,         // an fsync of every file and then of every directory
  file_system,  // one syncfs for each file system they lie on
};
// Makes the files and then the directories durable, the way `how` says. With
// file_system the devices are read from the directories and the files'
// directories; a failure names the directory whose file system could not be
// flushed: "sync %s: %s".
void flush_together(const std::vector<std::string> &files,
                    const std::vector<std::string> &directories, FlushMethod how);

// The flush schedule of a transaction. By default it flushes what each step
// needs in batches, by the method that flush_method_for() picks for a
// batch's size. On a target root, and only there, tests and benchmarks pick
// another through the environment variable QUARN_TEST_SYNC.
enum class FlushSchedule {
  batched,              // the default
  literal,              // "literal": every step flushed as it happens
  batched_each,         // "fsync": every batch flushed file by file
  batched_file_system,  // "syncfs": every batch by one syncfs per file system
};
// The schedule QUARN_TEST_SYNC asks for: batched on the live system, when it
// is unset, and for any other value.
FlushSchedule flush_schedule();

// How a batch of `entries` files and directories is flushed: by one syncfs
// per file system when there are many, else file by file, unless
// flush_schedule() says which.
FlushMethod flush_method_for(size_t entries);

// Files whose content and directories whose entries must be durable before
// a later step: until the commit for the apply phase of a transaction, until
// the transaction directory is deleted for a rollback. An operation given
// no batch flushes every step as it happens.
struct FlushBatch {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  FlushMethod how = FlushMethod::each;
  // Flushes every file, then every distinct directory, and empties the batch.
  void flush();
};
