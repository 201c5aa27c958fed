// What every fuzz target shares: fail()'s lines kept out of the log, and
// invariant checks that report on a descriptor of their own and crash, so
// that libFuzzer keeps the input that broke them.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

// A copy of standard error made before libFuzzer closes it.
inline int report_fd = 2;

// Adds libFuzzer's -close_fd_mask=2 unless a mask was given, and keeps a copy
// of standard error for check(). Call from LLVMFuzzerInitialize.
inline void quiet_failures(int *argc, char ***argv) {
  static std::vector<char *> args;
  static char quiet[] = "-close_fd_mask=2";
  bool given = false;
  for (int i = 0; i < *argc; i++) {
    args.push_back((*argv)[i]);
    if (strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) given = true;
  }
  if (!given) args.push_back(quiet);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  int copy = dup(2);
  if (copy >= 0) report_fd = copy;
}

// A broken invariant is a crash.
inline void check(bool ok, const char *what) {
  if (ok) return;
  dprintf(report_fd, "invariant violated: %s\n", what);
  abort();
}
