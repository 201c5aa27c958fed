/*
 * Formats failure messages, records them per thread and writes them to standard error. fail() and
 * report_failure() share put_failure() and differ only in the throw, while explain() prints
 * without touching last_failure. A per-thread counter held up by QuietFailures objects silences
 * all three.
 */
#include "base/fail.h"

#include "base/escape.h"
#include "base/progress.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

thread_local std::string last_failure;
const char *program_name = "quarn";

namespace {
// A count, not a flag, so that the end of an inner quiet scope does not turn printing back on
// inside an outer one.
thread_local int quiet_depth = 0;
}  // namespace

QuietFailures::QuietFailures() { quiet_depth++; }
QuietFailures::~QuietFailures() { quiet_depth--; }

std::string failure_of(const std::function<void()> &task) {
  QuietFailures quiet;
  try {
    task();
  } catch (const Failure &) {
    return last_failure.empty() ? "failure" : last_failure;
  }
  return std::string();
}

std::string formatted(const char *format, va_list args) {
  va_list again;
  // The first vsnprintf() uses up args, so a second pass needs this copy.
  va_copy(again, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    text = "failure";
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, n);
  } else {
    // A 600-character message gets 601 bytes for the terminator, which the last resize drops.
    text.resize(n + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(n);
  }
  va_end(again);
  return text;
}

namespace {

// Writes a line to standard error in one write, on a line of its own.
void put_line(const std::string &line) {
  erase_progress();
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is retried and a short one continues from done; any other error drops
    // the rest of the line.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

// Records and, unless quiet, prints a failure message: what fail() and
// report_failure() share.
void put_failure(const std::string &message) {
  // Recorded before the quiet check, since failure_of() reads it while printing is off, and kept
  // unescaped.
  last_failure = message;
  if (quiet_depth > 0) return;
  // Messages quote names, paths and fields from packages and repositories.
  put_line(std::string(program_name) + ": " + visible(message, stderr) + "\n");
}

}  // namespace

void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formatted(format, args);
  va_end(args);
  put_failure(message);
  throw Failure{};
}

void report_failure(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formatted(format, args);
  va_end(args);
  put_failure(message);
}

void explain(const char *format, ...) {
  if (quiet_depth > 0) return;
  va_list args;
  va_start(args, format);
  std::string text = formatted(format, args);
  va_end(args);
  put_line(visible(text, stderr) + "\n");
}
