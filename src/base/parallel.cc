#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fail.h"

namespace {

// Enough requests in flight to keep a disk queue busy; more only contend for
// the same directory and journal locks.
constexpr unsigned most_threads = 8;

}  // namespace

void parallel_for(size_t count, const std::function<void(size_t)> &task, size_t inline_below) {
  size_t threads = std::min<size_t>(
      count, std::min(most_threads, std::max(2u, std::thread::hardware_concurrency())));
  if (count < inline_below) threads = 1;
  std::atomic<size_t> next{0};
  // A task that throws (out of memory, say) stops the handing out of further
  // work; the first exception is raised again on the calling thread once
  // every thread has stopped, as if the tasks had run one after another.
  std::exception_ptr raised;
  std::mutex raised_lock;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(raised_lock);
        if (!raised) raised = std::current_exception();
        next.store(count, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads);
    for (size_t t = 1; t < threads; t++) helpers.emplace_back(work);
  } catch (const std::exception &) {
    // No more threads to be had: the ones running finish the work.
  }
  work();
  for (std::thread &helper : helpers) helper.join();
  if (raised) std::rethrow_exception(raised);
}

std::vector<std::string> parallel_checks(size_t count, const std::function<void(size_t)> &check,
                                         size_t inline_below) {
  std::vector<std::string> failures(count);
  parallel_for(
      count,
      [&](size_t i) { failures[i] = failure_of([&] { check(i); }); },
      inline_below);
  return failures;
}

void run_together(bool side_by_side, std::initializer_list<std::function<void()>> jobs) {
  const std::function<void()> *first = jobs.begin();
  parallel_for(
      jobs.size(), [first](size_t i) { first[i](); }, side_by_side ? 2 : jobs.size() + 1);
}
