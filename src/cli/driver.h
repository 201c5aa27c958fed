// The command-line driver: option scan, the preparation each command's row
// of the command table (cli/commands.h) asks for, the state lock, dispatch,
// and the unwind point of every failure.
//
// Calling sequence of one run: options are separated from the command word and
// its operands; commands that may change the system check privileges, create
// "var/lib/quarn", take a non-blocking exclusive flock on "var/lib/quarn/lock"
// (held until the process exits) and refuse to start over an unfinished
// transaction; then what the command reads is loaded, its operands are
// checked, and it runs.
// A failure anywhere throws Failure back here: if the lock is held and a
// transaction had started, recovery runs once; the lock is closed; the exit
// status is 1.
#pragma once

// "--yes": apply a plan without asking.
extern int yes;
// "--dry-run": stop after printing the plan; plan-making commands then take no
// lock.
extern int dry_run;

// The whole program: returns the exit status (0 success or usage, 1 failure,
// 2 unacceptable "--root", printing nothing).
int quarn_main(int argc, char **argv);
