// Interruption by a signal.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE normally end the program at once. While
// a transaction runs, that would leave its directory behind, and with it a
// system on which every changing command is refused until `recover`. So
// between defer_interrupts() and the end of the command, such a signal is only
// noted: check_interrupted() turns it into an ordinary failure at the next
// safe point (between packages, between operations, while waiting for the
// network), after which the transaction is discarded or rolled back as after
// any failure; a rollback that is running finishes, and so does a
// transaction whose operations are all applied. Once the command has cleaned
// up or finished, end_with_pending_signal() ends the process by the first
// signal noted, as if it had arrived there. A signal ignored when the program
// starts (nohup, a shell's background job) gets no handler and stays ignored.
#pragma once

#include <signal.h>

// Installs the handlers. Until defer_interrupts(), a signal still ends the
// program at once.
void install_interrupt_handlers();

// From now on signals are noted rather than acted on.
void defer_interrupts();

// Fails with "interrupted by %s" when a signal has been noted.
void check_interrupted();

// The noted signal, or 0.
int pending_interrupt();

// Ends the process by the noted signal, if any; returns when there is none.
void end_with_pending_signal();

// While one exists, the signals above are blocked on this thread, and so on
// every thread it starts meanwhile: helper threads never take a signal meant
// for the thread that acts on it. The mask before is restored afterwards.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld &) = delete;
  InterruptsHeld &operator=(const InterruptsHeld &) = delete;
  // The mask this thread had before.
  const sigset_t &original() const { return original_; }

 private:
  sigset_t original_;
};
