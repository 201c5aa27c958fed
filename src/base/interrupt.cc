/*
 * One handler serves two modes: it ends the process at once, or records the signal for ordinary
 * code to poll later. Handler and program share just two flags, and nothing here resets them, so
 * deferral and a noted signal last until the process ends.
 */
#include "base/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "base/fail.h"

namespace {

volatile sig_atomic_t deferred = 0;
volatile sig_atomic_t pending = 0;

constexpr int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

const char *signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
  }
}

void end_by(int signal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Called from the handler, this signal is still blocked, so it stays pending and takes the
  // default action restored above once the handler returns.
  raise(signal);
}

void note(int signal) {
  if (!deferred) {
    end_by(signal);
    return;
  }
  // The first signal wins: SIGINT followed by SIGTERM leaves SIGINT noted.
  if (!pending) pending = signal;
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for the network returns early and looks.
  for (int signal : handled) {
    struct sigaction old;
    // A signal the caller chose to ignore (nohup, a shell's background job)
    // stays ignored.
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void defer_interrupts() { deferred = 1; }

int pending_interrupt() { return pending; }

void check_interrupted() {
  if (pending) fail("interrupted by %s", signal_name(pending));
}

void end_with_pending_signal() {
  if (pending) end_by(pending);
}

InterruptsHeld::InterruptsHeld() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : handled) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &original_);
}

// A held signal that arrived meanwhile is delivered here, unless the earlier mask blocked it too.
// Must run on the constructing thread, since the mask is per thread.
InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &original_, nullptr); }
