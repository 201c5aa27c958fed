// The helper threads of staging: work that runs while the archives are
// downloaded, checked and extracted, so that it is done, or nearly, when
// staging ends. NewDatabase writes new.db; StagedFlusher flushes the large
// staged files to the disk. Both leave their failure for the thread that
// stages to report at a fixed point, so that what a failed command prints
// does not depend on how the threads were scheduled. Where no thread can be
// started, the work is left to the calling thread: new.db to finish(), the
// staged files to the flush of the applied files before the commit.
//
// Calling sequence in the engine, all of it after the transaction directory
// is made and before the journal is written. A crash anywhere in it leaves a
// transaction directory without "active", which recovery discards: the
// system itself is untouched.
//   1. NewDatabase new_db(file, flush)   starts writing new.db from `chosen`
//   2. for each package staged:
//        flusher.add(package, staging)   queues its large files to be flushed
//   3. flusher.finish()                  every queued flush done; reports
//                                        the first that failed
//   4. new_db.wait()                     new.db written: `chosen` may change
//   5. new_db.finish()                   reports the writer's failure
// A failure between these steps unwinds through the destructors, which join
// the threads: nothing writes to the transaction directory once they return.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/fileio.h"

struct Package;

// Flushes large staged files on a helper thread while later packages are
// fetched and checked. Their data must be on the disk before the commit in
// any case; flushed now, it gets there while the program still has work to
// do, rather than all at once before the commit. A failure is reported when
// staging ends, before anything on the live system changes, with the message
// of sync_file(): once a failed flush has been reported here, a later fsync
// of the same file may no longer report it.
class StagedFlusher {
 public:
  StagedFlusher() = default;
  StagedFlusher(const StagedFlusher &) = delete;
  StagedFlusher &operator=(const StagedFlusher &) = delete;
  // Waits for the flushes queued; reports nothing.
  ~StagedFlusher() { stop(); }

  // Queues the files of `p` staged in `staging` that are worth a flush of
  // their own (flushed_from bytes or more), starting the helper on the
  // first. Without a helper nothing is queued: the flush before the commit
  // does it all.
  void add(const Package &p, const std::string &staging);

  // Waits for every queued flush and reports the first that failed.
  void finish();

 private:
  static constexpr uint64_t flushed_from = 1 << 20;

  void run();
  void stop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  int error_ = 0;
  std::string failed_;
  std::thread worker_;
};

// Writes the new database on a helper thread while the archives are staged:
// it depends only on the chosen records, which staging does not change. Its
// failure is reported where writing it in turn would have reported it. The
// helper takes none of the signals the command handles.
class NewDatabase {
 public:
  // Starts writing `file` from `chosen` with `flush`.
  NewDatabase(std::string file, Flush flush);
  ~NewDatabase();
  NewDatabase(const NewDatabase &) = delete;
  NewDatabase &operator=(const NewDatabase &) = delete;

  // Waits for the helper: the records may change again afterwards.
  void wait();

  // Reports the helper's failure; writes the database now if there was no
  // helper.
  void finish();

 private:
  std::string file_;
  Flush flush_;
  std::string failure_;
  bool joined_ = false;
  std::thread worker_;
};
