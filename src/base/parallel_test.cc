#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fail.h"

namespace {

// Every index runs exactly once, on both sides of the threshold that decides
// between the calling thread and helpers.
TEST(Parallel, RunsEveryIndexExactlyOnce) {
  for (size_t inline_below : {size_t{16}, size_t{2}}) {
    for (size_t count : {0, 1, 15, 16, 17, 1000, 10000}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", inline below " +
                   std::to_string(inline_below));
      // One slot past the end catches an index handed out beyond count.
      std::vector<std::atomic<int>> hits(count + 1);
      parallel_for(
          count, [&](size_t i) { hits[i < count ? i : count]++; }, inline_below);
      size_t wrong = 0;
      for (size_t i = 0; i < count; i++)
        if (hits[i] != 1) wrong++;
      EXPECT_EQ(wrong, 0u) << "indices not run exactly once";
      EXPECT_EQ(hits[count], 0) << "an index at or past count was run";
    }
  }
}

// Which threads ran the tasks of parallel_for(count, ..., inline_below); also
// checks that every task has finished exactly once by the time it returns.
// With `meet`, each task waits until tasks have run on two different threads
// (or a deadline passes): whichever thread takes the first task, it blocks
// there until a helper takes another, so helpers that exist always show up,
// however the threads happen to be scheduled. Without it, each task sleeps
// briefly instead, so that a helper started by mistake would likely take one.
std::set<std::thread::id> threads_used(size_t count, size_t inline_below, bool meet) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::mutex lock;
  std::condition_variable met;
  std::set<std::thread::id> ids;
  std::vector<std::atomic<int>> hits(count);
  parallel_for(
      count,
      [&](size_t i) {
        {
          std::unique_lock<std::mutex> guard(lock);
          ids.insert(std::this_thread::get_id());
          if (ids.size() > 1) met.notify_all();
          if (meet) met.wait_until(guard, deadline, [&] { return ids.size() > 1; });
        }
        if (!meet) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hits[i]++;
      },
      inline_below);
  size_t unfinished = 0;
  for (size_t i = 0; i < count; i++)
    if (hits[i] != 1) unfinished++;
  EXPECT_EQ(unfinished, 0u) << "tasks not finished exactly once at return";
  return ids;
}

// Below the threshold every task runs on the calling thread; at or above it
// (and with at least two tasks) helpers start, whatever the number of cores,
// and take tasks while the calling thread is busy with one.
TEST(Parallel, FewTasksRunOnTheCallingThreadAndManyOnSeveral) {
  struct Case {
    size_t count, inline_below;
    bool on_caller_only;
  };
  const Case cases[] = {
      {1, 16, true},   {15, 16, true}, {1, 2, true},
      {16, 16, false},  // the threshold itself already uses helpers
      {17, 16, false}, {2, 2, false},  {64, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", inline below " +
                 std::to_string(c.inline_below));
    std::set<std::thread::id> ids = threads_used(c.count, c.inline_below, !c.on_caller_only);
    if (c.on_caller_only)
      EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    else
      EXPECT_GT(ids.size(), 1u) << "no helper took a task while another was waiting for one";
  }
}

// A task that throws on any thread stops the run; the caller sees the
// exception once every thread has stopped, inline and threaded alike.
TEST(Parallel, AThrowingTaskReachesTheCaller) {
  for (size_t inline_below : {size_t{2}, size_t{1000}}) {
    std::atomic<int> running{0};
    bool caught = false;
    try {
      parallel_for(
          200,
          [&](size_t i) {
            running++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            running--;
            if (i == 5) throw std::runtime_error("task 5");
          },
          inline_below);
    } catch (const std::runtime_error &e) {
      caught = std::string(e.what()) == "task 5";
    }
    EXPECT_TRUE(caught) << "inline_below " << inline_below;
    EXPECT_EQ(running.load(), 0) << "a task still ran after parallel_for returned";
  }
}

}  // namespace

namespace {

// Every check's own failure is kept for its index, none is printed, and the
// checks that pass leave an empty text, however many run side by side.
TEST(ParallelChecks, KeepEachFailureForItsIndex) {
  for (size_t count : {size_t{0}, size_t{3}, size_t{500}}) {
    SCOPED_TRACE("count " + std::to_string(count));
    testing::internal::CaptureStderr();
    std::vector<std::string> failures = parallel_checks(count, [](size_t i) {
      if (i % 7 == 3) fail("check %zu refused", i);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(failures.size(), count);
    for (size_t i = 0; i < count; i++)
      EXPECT_EQ(failures[i], i % 7 == 3 ? "check " + std::to_string(i) + " refused" : "") << i;
  }
}

}  // namespace
