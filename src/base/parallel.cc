#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Enough requests in flight to keep a disk queue busy; more only contend for
// the same directory and journal locks.
constexpr unsigned most_threads = 8;

}  // namespace

void parallel_for(size_t count, const std::function<void(size_t)> &task, size_t inline_below) {
  unsigned threads = std::min(most_threads, std::max(2u, std::thread::hardware_concurrency()));
  if (count < inline_below) threads = 1;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (unsigned t = 1; t < threads; t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // no more threads to be had: the ones running finish the work
    }
  }
  work();
  for (std::thread &helper : helpers) helper.join();
}
