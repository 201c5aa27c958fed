/*
 * Runs file flushes and the database write on helper threads, and raises their failures on the
 * calling thread. The flusher passes paths through a queue guarded by lock_, which its worker
 * drains in order. The database writer needs no lock: its result is read only after the join.
 */
#include "txn/writers.h"

#include <string.h>

#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/spkg.h"
#include "base/fail.h"
#include "base/interrupt.h"
#include "pkg/installed_db.h"
#include "pkg/manifest.h"
#include "solver/solve.h"

void StagedFlusher::add(const Package &p, const std::string &staging) {
  std::vector<std::string> large;
  for (int k = 0; k < p.nfiles; k++)
    if (!p.files[k].directory && static_cast<uint64_t>(p.files[k].size) >= flushed_from)
      large.push_back(staged_file(staging, k));
  if (large.empty()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::string &path : large) queue_.push_back(std::move(path));
  }
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
      // No thread: the flush before the commit does it all.
      std::lock_guard<std::mutex> hold(lock_);
      queue_.clear();
      return;
    }
  }
  wake_.notify_one();
}

void StagedFlusher::finish() {
  stop();
  // stop() has joined the worker, so error_ and failed_ can be read without the lock.
  if (error_) fail("sync %s: %s", failed_.c_str(), strerror(error_));
}

void StagedFlusher::run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (true) {
    // Closing alone does not end the loop: paths still queued are taken first.
    wake_.wait(hold, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    // After the first failure the remaining paths are dropped unflushed, so failed_ keeps naming
    // the first.
    if (error_) continue;
    // Released during the slow flush so that add() can queue more meanwhile.
    hold.unlock();
    int error = try_sync_file(path);
    hold.lock();
    if (error && !error_) {
      error_ = error;
      failed_ = path;
    }
  }
}

void StagedFlusher::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

NewDatabase::NewDatabase(std::string file, Flush flush) : file_(std::move(file)), flush_(flush) {
  InterruptsHeld held;
  try {
    worker_ = std::thread([this] {
      // An exception leaving a thread's function would terminate the process.
      try {
        failure_ = failure_of([this] { db(file_, chosen, nchosen, flush_); });
      } catch (const std::bad_alloc &) {
        failure_ = "out of memory";
      }
    });
  } catch (const std::system_error &) {
    // No thread: written by finish().
  }
}

NewDatabase::~NewDatabase() {
  if (worker_.joinable()) worker_.join();
}

void NewDatabase::wait() {
  if (worker_.joinable()) {
    worker_.join();
    // joinable() is false both after a join and when no thread started; this flag tells finish()
    // which.
    joined_ = true;
  }
}

void NewDatabase::finish() {
  wait();
  if (!joined_) {
    db(file_, chosen, nchosen, flush_);
    return;
  }
  if (!failure_.empty()) fail("%s", failure_.c_str());
}
