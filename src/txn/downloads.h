// Package archives fetched ahead, a few at a time, for staging in plan order.
//
// Staging takes the archives of a plan one after another; fetching each only
// when its turn comes would leave the link idle for a connection and a
// request round trip per archive. So the downloads run on a few worker
// threads, each one bounded and checked exactly as any download is, while
// the thread that stages waits for them in plan order: finish(k) prints
// download k's "Fetching" line, shows its progress on a terminal, then
// replays what the download printed and fails as it failed. The output and
// the failure reported are therefore those of downloads made one after
// another, whatever order they end in.
//
// Large archives are fetched at most two at a time: downloads sharing a link
// all end late, while the archive that staging needs first arrives early and
// is checked and staged while the next ones come; the second keeps the link
// busy while a new connection is opened and asked. A worker
// also reads each downloaded archive back and hashes it (the archive and its
// large members), so that staging only compares and extracts; the bytes
// stay in memory until release(), within a bound on what is kept at once.
//
// Signals stay with the calling thread (the workers block them). Destroying
// the object stops every download still running (waits end at once, HTTPS
// clients are terminated) and joins the workers, so nothing writes into the
// transaction directory afterwards.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/spkg.h"
#include "base/held_copy.h"

// Downloads in flight: QUARN_PARALLEL_DOWNLOADS (1 to 64), 4 by default;
// "invalid QUARN_PARALLEL_DOWNLOADS" otherwise.
int parallel_downloads();

class Downloads {
 public:
  // An archive to fetch: `relative` below the first of `sources` (its
  // repository's addresses, in order) that serves the right bytes.
  struct Job {
    std::vector<std::string> sources;
    std::string relative;
    std::string destination;  // must not exist yet
    std::string label;        // the package's name, for the progress line
    std::string sha256;       // what the archive's bytes must hash to
    uint64_t max_bytes = 0;   // also the expected size, for the progress line
    bool sync = true;
  };

  // Starts up to `in_flight` downloads at once, in the order given. Without
  // any thread, each download runs when finish() asks for it.
  Downloads(std::vector<Job> jobs, int in_flight);
  ~Downloads();
  Downloads(const Downloads &) = delete;
  Downloads &operator=(const Downloads &) = delete;

  // What finish() hands over: the archive's bytes and digests when the
  // worker read them back (null otherwise: the file is there to be read).
  struct Fetched {
    const HeldBytes *held = nullptr;
    const MemberDigests *digests = nullptr;
  };

  // Waits for download k and reports it as if it ran now; fails as it failed.
  // The archive's digest has been checked either way.
  Fetched finish(size_t k);

  // Download k has been staged: its bytes are no longer needed.
  void release(size_t k);

 private:
  struct Slot;
  void work();
  // Download k no longer uses the link.
  void downloaded(size_t k);

  std::vector<Job> jobs_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex lock_;  // guards what follows and each slot's outcome
  std::condition_variable done_;
  std::condition_variable room_;  // a download ended: bytes in flight fell
  size_t next_ = 0;
  bool stopping_ = false;
  int running_ = 0;               // downloads in progress
  uint64_t bytes_in_flight_ = 0;  // the sizes of those
  int kept_ = 0;                  // taken and not yet released
  uint64_t kept_bytes_ = 0;
  int cancel_fd_ = -1;
  std::vector<std::thread> workers_;
};

// Fetches the archive of `job` on this thread from the first of its sources
// that serves the right bytes (see below): into `held` when it can be held,
// its large members hashed alongside into `digests`; otherwise into
// job.destination. The digest has been checked when this returns.
//
// Every source is tried in turn: one whose download fails or whose bytes do
// not hash to job.sha256 is reported ("Source %s failed: %s") and the next
// one is tried; the last one's failure is the archive's. A source that has
// failed three times in this run is skipped for the rest of it ("Source %s
// skipped after 3 failures"). An archive with a single source fails as any
// download does. An interruption, or a download stopped by its owner, fails
// at once.
void fetch_archive(const Downloads::Job &job, HeldBytes &held, MemberDigests &digests);
