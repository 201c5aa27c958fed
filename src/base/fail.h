// The one failure routine of quarn.
//
// fail() reports a problem as one line on standard error and abandons the
// command by throwing Failure. Only the driver catches Failure: it is the
// unwind point where a started transaction is rolled back, the state lock is
// released and the process exits with status 1. Everything below the driver
// owns its resources through RAII types, so unwinding releases them.
#pragma once

#include <string>

// Thrown by fail(); deliberately not a std::exception so that no generic
// handler swallows it by accident.
struct Failure {};

// Text of the most recent failure message, without the "quarn: " prefix and the
// newline. Kept for tests, which check the exact message of a refusal.
extern std::string last_failure;

// Name printed before every failure message: "quarn" unless a companion
// program sets its own before it can fail.
extern const char *program_name;

// Formats the message printf-style, writes "quarn: " + message + "\n" to
// standard error in a single write, and throws Failure. Never returns.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
