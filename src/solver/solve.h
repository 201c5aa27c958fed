// Dependency resolution: turns install, upgrade and reinstall requests into the
// complete set of package versions that will be installed afterwards.
//
// Every installed package becomes a request of its own, so the solver never
// removes anything. The search is depth first with backtracking, takes the
// first complete consistent selection, prefers the installed version of
// packages not being upgraded and the newest version of everything else, and
// is bounded by 20000 steps.
//
// Each step of the search behaves as if it re-checked every selected package
// against every request and dependency of the selection, in a fixed order; it
// only evaluates what the last selected package changed, which gives the same
// plan, the same step count and the same failure in every case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/manifest.h"

inline constexpr int request_capacity = 8192;
inline constexpr int plan_capacity = 8192;
inline constexpr int step_limit = 20000;

struct Request {
  std::string name;
  std::string constraint;  // "= VERSION" for name=VERSION, else empty
  int is_explicit = 0;     // named on the command line
  int upgrade = 0;         // prefer the newest acceptable version
};

// The first nrequest of them are the requests; at most request_capacity.
extern std::vector<Request> requests;
extern int nrequest;
extern Package *selected[plan_capacity];
extern int nselected;
extern Package *chosen[plan_capacity];
extern int nchosen;
// Steps the last search of solve() took, also when it failed.
extern int solver_steps;

// Fills `requests` from the names and the installed packages, searches, and
// leaves the plan in `chosen` with rewritten explicit flags. `upgrade` is 1
// for upgrade and reinstall, 0 for install.
void solve(const std::vector<std::string> &names, int upgrade);

// "kernel", "musl", "init", "quarn", "base-system": only from an official
// repository, never removed.
bool is_protected(std::string_view name);

// Whether a repository record may be used at all (platform, protected names,
// prefix, source of an installed package, kernel kind).
bool admissible(const Package &p);

// Empties the solver's tables (for tests that solve more than once).
void clear_solver();
