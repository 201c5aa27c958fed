#include "txn/downloads.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "base/escape.h"
#include "base/fail.h"
#include "base/interrupt.h"
#include "base/progress.h"
#include "base/sha.h"
#include "repo/fetch.h"
#include "repo/http.h"

namespace {

constexpr int default_in_flight = 4;
constexpr int most_in_flight = 64;
// A download starts only when the archives in flight, itself included, add
// up to at most this many bytes, or when at most one other is running: two
// keep the link busy while the next one connects and asks.
constexpr uint64_t bytes_in_flight_limit = 16 << 20;
// Archives taken and not yet staged, read back into memory, add up to at most
// this many bytes, or there is only one.
constexpr uint64_t kept_bytes_limit = uint64_t{256} << 20;

// Failures of a source address in this run, on every thread, and the message
// of the last one; a source is skipped once it has failed this often.
constexpr int source_failure_limit = 3;
struct SourceRecord {
  int failures = 0;
  std::string message;
};
std::mutex sources_lock;
std::map<std::string, SourceRecord> source_records;

bool skipped(const std::string &source) {
  std::lock_guard<std::mutex> hold(sources_lock);
  auto found = source_records.find(source);
  return found != source_records.end() && found->second.failures >= source_failure_limit;
}

// Counts a failure of `source`; true when it is the one that reaches the limit.
bool count_failure(const std::string &source, const std::string &message) {
  std::lock_guard<std::mutex> hold(sources_lock);
  SourceRecord &record = source_records[source];
  record.message = message;
  return ++record.failures == source_failure_limit;
}

std::string last_message(const std::string &source) {
  std::lock_guard<std::mutex> hold(sources_lock);
  auto found = source_records.find(source);
  return found == source_records.end() ? std::string() : found->second.message;
}

bool stopped(DownloadContext *context) {
  if (!context) return false;
  std::lock_guard<std::mutex> hold(context->lock);
  return context->cancelled;
}

// One try of an archive from `url`. On a worker (`context`), an http:// body
// that nothing must find on disk after a power cut is received straight
// into memory; a local copy is read from where it lies; anything else is
// read back. `transferred` runs once the link is no longer needed.
void try_source(const Downloads::Job &job, const std::string &url, HeldBytes &held,
                DownloadContext *context, const std::function<void()> &transferred) {
  held.held = false;
  bool in_memory = context && !job.sync && url.starts_with("http://") &&
                   job.max_bytes <= archive_limit;
  struct Into {
    DownloadContext *context;
    ~Into() {
      if (context) context->into = nullptr;
    }
  } into{in_memory ? context : nullptr};
  if (in_memory) context->into = &held;
  transfer(url, job.destination, job.max_bytes, job.sync, &held);
  if (transferred) transferred();
  if (in_memory) {
    hash_held(held);
  } else if (!held.held && !read_file_held(job.destination, held)) {
    // Too large to hold: hashed from the file, which staging reads again.
    if (sha_file(job.destination) != job.sha256)
      fail("package SHA256 mismatch: %s", job.label.c_str());
    return;
  }
  if (held.digest != job.sha256) fail("package SHA256 mismatch: %s", job.label.c_str());
}

// Walks the sources of `job` (see fetch_archive). `starting` is told the
// first address tried, whose "Fetching" line it prints; later ones are
// noted here.
void walk_sources(const Downloads::Job &job, HeldBytes &held, MemberDigests &digests,
                  const std::function<void(const std::string &)> &starting,
                  const std::function<void()> &transferred) {
  DownloadContext *context = download_context;
  bool several = job.sources.size() > 1;
  std::vector<const std::string *> order;
  for (const std::string &source : job.sources)
    if (!several || !skipped(source)) order.push_back(&source);
  if (order.empty()) fail("%s", last_message(job.sources.back()).c_str());
  struct Alongside {
    HeldBytes &held;
    ~Alongside() { held.alongside = nullptr; }  // it refers to `digests`
  } alongside{held};
  for (size_t n = 0; n < order.size(); n++) {
    const std::string &source = *order[n];
    std::string url = source + "/" + job.relative;
    if (n == 0)
      starting(url);
    else
      download_note("Fetching %s\n", url.c_str());
    digests = MemberDigests();
    held.alongside = [&digests](const char *data, size_t length) {
      digests.compute(data, length, 1);
    };
    std::string failure = failure_of([&] { try_source(job, url, held, context, transferred); });
    if (failure.empty()) return;
    bool limit = several && count_failure(source, failure);
    if (n + 1 == order.size() || pending_interrupt() || stopped(context))
      fail("%s", failure.c_str());
    held.held = false;
    unlink(job.destination.c_str());
    if (context) context->received.store(0, std::memory_order_relaxed);
    note_source_failed(source, failure);
    if (limit) {
      std::string line = "Source " + source + " skipped after " +
                         std::to_string(source_failure_limit) + " failures";
      download_note("%s\n", visible(line, stderr).c_str());
    }
  }
}

}  // namespace

void fetch_archive(const Downloads::Job &job, HeldBytes &held, MemberDigests &digests) {
  walk_sources(
      job, held, digests, [](const std::string &url) { download_note("Fetching %s\n", url.c_str()); },
      nullptr);
}

struct Downloads::Slot {
  DownloadContext context;
  HeldBytes held;          // the archive read back, when `holding`
  MemberDigests digests;   // of its large members
  bool holding = false;
  bool counted = false;  // taken by a worker, so counted as kept
  bool downloading = false;  // counted as running
  bool released = false;
  bool done = false;
  bool failed = false;
  std::string message;
  std::string first_url;  // the address tried first, once known
};

namespace {

[[noreturn]] void invalid_parallel_downloads() {
  explain("QUARN_PARALLEL_DOWNLOADS must be a whole number from 1 to %d", most_in_flight);
  fail("invalid QUARN_PARALLEL_DOWNLOADS");
}

}  // namespace

int parallel_downloads() {
  const char *text = getenv("QUARN_PARALLEL_DOWNLOADS");
  if (!text) return default_in_flight;
  int value = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9' || value > most_in_flight) invalid_parallel_downloads();
    value = value * 10 + (*p - '0');
  }
  if (value < 1 || value > most_in_flight) invalid_parallel_downloads();
  return value;
}

Downloads::Downloads(std::vector<Job> jobs, int in_flight) : jobs_(std::move(jobs)) {
  for (size_t k = 0; k < jobs_.size(); k++) slots_.push_back(std::make_unique<Slot>());
  if (jobs_.empty()) return;
  cancel_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd_ < 0) return;  // no workers: each download runs in finish()
  InterruptsHeld held;
  for (const auto &slot : slots_) {
    slot->context.cancel_fd = cancel_fd_;
    slot->context.client_mask = held.original();
  }
  size_t workers = static_cast<size_t>(in_flight) < jobs_.size() ? in_flight : jobs_.size();
  for (size_t w = 0; w < workers; w++) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      break;  // fewer in flight; finish() runs a download no worker took
    }
  }
}

Downloads::~Downloads() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    room_.notify_all();
    for (const auto &slot : slots_) {
      std::lock_guard<std::mutex> child(slot->context.lock);
      slot->context.cancelled = true;
      if (slot->context.child > 0) kill(slot->context.child, SIGTERM);
    }
  }
  if (cancel_fd_ >= 0) {
    uint64_t one = 1;
    if (write(cancel_fd_, &one, sizeof one) < 0) {
      // Only a full counter fails, and it is readable then anyway.
    }
  }
  for (std::thread &worker : workers_) worker.join();
  if (cancel_fd_ >= 0) close(cancel_fd_);
}

void Downloads::downloaded(size_t k) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Slot &slot = *slots_[k];
    if (!slot.downloading) return;
    slot.downloading = false;
    running_--;
    bytes_in_flight_ -= jobs_[k].max_bytes;
  }
  room_.notify_all();
}

void Downloads::work() {
  while (true) {
    size_t k;
    {
      std::unique_lock<std::mutex> hold(lock_);
      room_.wait(hold, [this] {
        if (stopping_ || next_ == jobs_.size()) return true;
        uint64_t size = jobs_[next_].max_bytes;
        return (running_ < 2 || bytes_in_flight_ + size <= bytes_in_flight_limit) &&
               (kept_ == 0 || kept_bytes_ + size <= kept_bytes_limit);
      });
      if (stopping_ || next_ == jobs_.size()) return;
      k = next_++;
      running_++;
      bytes_in_flight_ += jobs_[k].max_bytes;
      kept_++;
      kept_bytes_ += jobs_[k].max_bytes;
      slots_[k]->counted = true;
      slots_[k]->downloading = true;
    }
    const Job &job = jobs_[k];
    Slot &slot = *slots_[k];
    bool failed = false;
    std::string message;
    download_context = &slot.context;
    try {
      QuietFailures quiet;
      slot.held.limit = archive_limit;
      walk_sources(
          job, slot.held, slot.digests,
          [this, &slot](const std::string &url) {
            {
              std::lock_guard<std::mutex> hold(lock_);
              slot.first_url = url;
            }
            done_.notify_all();
          },
          // The link is free for the next download while this one is hashed.
          [this, k] { downloaded(k); });
      slot.holding = slot.held.held;
    } catch (const Failure &) {
      failed = true;
      message = last_failure;
    } catch (const std::bad_alloc &) {
      failed = true;
      message = "out of memory";
    }
    download_context = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      slot.done = true;
      slot.failed = failed;
      slot.message = std::move(message);
    }
    downloaded(k);
    done_.notify_all();
  }
}

Downloads::Fetched Downloads::finish(size_t k) {
  const Job &job = jobs_[k];
  Slot &slot = *slots_[k];
  bool taken;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Without workers each download runs here and now. With any, a worker
    // takes it soon if it has not yet: every earlier one is released.
    taken = k < next_ || !workers_.empty();
    if (!taken) next_ = k + 1;
  }
  if (!taken) {
    slot.held.limit = archive_limit;
    fetch_archive(job, slot.held, slot.digests);
    if (!slot.held.held) return {};
    return {&slot.held, &slot.digests};
  }
  {
    // The "Fetching" line names the address the worker tries first, once
    // it has chosen it; the progress line follows it.
    std::optional<ProgressLine> progress;
    bool noted = false;
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
      if (!noted && !slot.first_url.empty()) {
        std::string url = slot.first_url;
        hold.unlock();
        download_note("Fetching %s\n", url.c_str());
        noted = true;
        if (isatty(STDERR_FILENO) == 1) progress.emplace(job.label, job.max_bytes);
        hold.lock();
        continue;
      }
      if (slot.done) break;
      done_.wait_for(hold, std::chrono::milliseconds(100));
      hold.unlock();
      check_interrupted();
      if (progress) {
        // An HTTP client counts what it received; bin/https's file grows.
        uint64_t bytes = slot.context.received.load(std::memory_order_relaxed);
        struct stat st;
        if (stat(job.destination.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > bytes)
          bytes = static_cast<uint64_t>(st.st_size);
        progress->update(bytes);
      }
      hold.lock();
    }
  }
  if (!slot.context.stdout_text.empty()) {
    fwrite(slot.context.stdout_text.data(), 1, slot.context.stdout_text.size(), stdout);
    fflush(stdout);
  }
  if (!slot.context.output.empty())
    fwrite(slot.context.output.data(), 1, slot.context.output.size(), stderr);
  if (slot.failed) fail("%s", slot.message.c_str());
  if (!slot.holding) return {};
  return {&slot.held, &slot.digests};
}

void Downloads::release(size_t k) {
  Slot &slot = *slots_[k];
  bool counted;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (slot.released) return;
    slot.released = true;
    counted = slot.counted;  // a worker's, counted as kept
    if (counted) {
      kept_--;
      kept_bytes_ -= jobs_[k].max_bytes;
    }
  }
  slot.held = HeldBytes();
  slot.digests = MemberDigests();
  if (counted) room_.notify_all();
}
