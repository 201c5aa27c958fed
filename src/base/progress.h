// One updating status line for a download running on a terminal.
//
// While a download runs, a user on a terminal sees a single line that is
// redrawn in place (carriage return, text, erase to the end of the line):
// the name, bytes so far of the total, percent, rate and time left. When
// standard error is not a terminal nothing is ever drawn, so logs and pipes
// get exactly the usual lines. Only the main thread draws; fail() erases a
// drawn line first, so that a failure message starts a line of its own.
#pragma once

#include <stdint.h>

#include <string>

class ProgressLine {
 public:
  // `total` 0 means unknown (the line then shows bytes and rate only).
  ProgressLine(std::string label, uint64_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;

  // Notes the bytes received so far; redraws at most five times a second,
  // and not at all during the first fifth of a second, so that quick
  // downloads leave no trace.
  void update(uint64_t bytes);

  // Erases the line if it was drawn.
  void erase();

 private:
  std::string label_;
  uint64_t total_;
  int64_t started_;
  int64_t drawn_at_ = 0;
  bool enabled_;
};

// Erases whichever progress line is on the screen; for fail().
void erase_progress();

// The text of the line (without carriage return or erase), for `bytes` of
// `total` after `elapsed_ms`, fitted to `width` columns; exposed for tests.
std::string progress_text(const std::string &label, uint64_t bytes, uint64_t total,
                          int64_t elapsed_ms, int width);
