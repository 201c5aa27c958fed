// Running independent system calls side by side.
//
// Flushing or deleting thousands of files one call after another leaves the
// disk idle between calls: each fsync waits for its own cache flush, each
// unlink that frees an inode waits for its own journal work. Issued from a few
// threads at once, the kernel merges the flushes and overlaps the frees.
//
// Tasks must not call fail() or touch shared state: each records its own
// outcome (an errno) for the caller, which reports the first failure in list
// order after every task has finished, so messages do not depend on timing.
// No thread outlives parallel_for(), so a later fork() sees a single thread.
#pragma once

#include <stddef.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Runs task(i) for every i in [0, count) and returns when all have run.
// Fewer than `inline_below` tasks run on the calling thread: for quick tasks
// thread start-up costs more than it saves.
void parallel_for(size_t count, const std::function<void(size_t)> &task, size_t inline_below = 16);

// Runs check(i) for every i in [0, count), side by side, where check may call
// fail(): its failure is not printed but kept. Returns, for each i, the
// message check(i) failed with, or an empty text when it succeeded. The
// caller reports the first failure in its own order, as if the checks had
// run one after another.
std::vector<std::string> parallel_checks(size_t count, const std::function<void(size_t)> &check,
                                         size_t inline_below = 16);

// Runs a few different jobs side by side when `side_by_side`, otherwise one
// after another in the order given.
void run_together(bool side_by_side, std::initializer_list<std::function<void()>> jobs);
