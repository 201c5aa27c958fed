// The one failure routine of quarn.
//
// fail() reports a problem as one line on standard error and abandons the
// command by throwing Failure. Only the driver catches Failure: it is the
// unwind point where a started transaction is rolled back, the state lock is
// released and the process exits with status 1. Everything below the driver
// owns its resources through RAII types, so unwinding releases them.
#pragma once

#include <stdarg.h>

#include <functional>
#include <string>

// Thrown by fail(); deliberately not a std::exception so that no generic
// handler swallows it by accident.
struct Failure {};

// Text of the most recent failure message, without the "quarn: " prefix and the
// newline, on the thread that failed. Kept for tests, which check the exact
// message of a refusal, and for work done on other threads, whose failures
// are reported later by the thread that waits for them.
extern thread_local std::string last_failure;

// Name printed before every failure message: "quarn" unless a companion
// program sets its own before it can fail.
extern const char *program_name;

// While one exists, fail() on this thread prints nothing (it still records
// last_failure and throws): for a caller that tries something ahead of time
// and leaves the reporting to the step that does it for real.
class QuietFailures {
 public:
  QuietFailures();
  ~QuietFailures();
  QuietFailures(const QuietFailures &) = delete;
  QuietFailures &operator=(const QuietFailures &) = delete;
};

// Runs `task` with its failures quiet and returns the message it failed
// with, or an empty text when it succeeded (a message is never empty): for
// work done ahead or on another thread, whose failure is reported later, in
// its turn, by the step that waits for it.
std::string failure_of(const std::function<void()> &task);

// The text printf would print for `format` and `args`, however long.
std::string formatted(const char *format, va_list args);

// Formats the message printf-style, writes "quarn: " + message + "\n" to
// standard error in a single write (unless quiet), and throws Failure. Never returns.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line on standard error that says why the failure reported next
// happened, shown as safely as a failure message and without the program
// name; prints nothing while failures are quiet.
void explain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failure exactly as fail() does and returns: for a step that has
// failed while the command goes on, or has already done what it must.
void report_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));
