// The question asked before a transaction changes the system: the engine
// calls it once the plan is printed, before anything is written, and goes on
// only if it returns.
#pragma once

// Returns at once with "--yes". Otherwise asks "Apply this plan? [y/N] " on
// standard error and returns when the line read from standard input begins
// with y or Y; fails with "cancelled" on any other answer, an empty line or
// the end of input, and with "noninteractive operation requires --yes",
// asking nothing, when standard input is not a terminal.
void confirm_plan();
