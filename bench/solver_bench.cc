// Times the dependency search on the largest inputs its limits allow, and the
// literal reference model of the unit tests on smaller ones for comparison.
//
//   Solve/resolves        512 available packages, each with 32 depends
//                         entries (but the last, which ends the chain) and 32
//                         conflicts; all 512 are selected and the search
//                         succeeds.
//   Solve/step_limit      470 single-version packages with 32 depends entries
//                         each are selected first, then five names of eight
//                         versions each, whose last always needs a missing
//                         package: the search backtracks with about 475
//                         packages selected until "dependency search limit
//                         exceeded" (20001 steps).
//   Solve/candidate_tests many failed candidate tests per step, each against
//                         thousands of depends entries (see candidate_tests()).
//   .../step_limit_fanout8/chain:N
//                         the same search with a chain of N packages of 8
//                         depends entries each before the tail.
//   Reference/...         the same shapes, smaller, through the literal model
//                         of the unit tests, whose steps re-read the whole
//                         selection: for comparison with quarn's search on
//                         the same input.
//
//     build-bench/solver_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fail.h"
#include "solver/solve.h"
#include "solver/solver_test_reference.h"
#include "solver/solver_test_support.h"

namespace {

using solver_test::PackageFixture;
using solver_test::Scenario;

std::string numbered(const char *prefix, int k) {
  char text[32];
  snprintf(text, sizeof text, "%s%03d", prefix, k);
  return text;
}

PackageFixture record(const std::string &name, const std::string &version = "1.0.0-r0") {
  PackageFixture p;
  p.origin = "main";
  p.name = name;
  p.version = version;
  return p;
}

// `count` packages p000 ... in a chain where each one depends on up to 32 of
// the following ones (with a two-clause constraint) and conflicts with 32
// names that never appear.
void chain(Scenario &s, int count, int fanout) {
  for (int k = 0; k < count; k++) {
    PackageFixture p = record(numbered("p", k));
    for (int d = 1; d <= fanout && k + d < count; d++)
      p.depends.push_back(numbered("p", k + d) + " >=1.0.0-r0,<2.0.0-r0");
    for (int c = 0; c < fanout; c++) p.conflicts.push_back(numbered("x", c));
    s.available.push_back(p);
  }
}

Scenario resolving(int count, int fanout) {
  Scenario s;
  s.repos.push_back(solver_test::RepoSpec{"main", 10, true, ""});
  chain(s, count, fanout);
  return s;
}

// A chain of `count` packages whose last depends on t1, which needs t2 ...
// t5, each in eight versions; t5 needs a missing package. Every tail version
// also depends on 32 chain packages, so that each step has entries to test.
Scenario backtracking(int count, int fanout) {
  Scenario s = resolving(count, fanout);
  s.available.back().depends.push_back("t1");
  for (int t = 1; t <= 5; t++)
    for (int v = 0; v < 8; v++) {
      char name[16], version[32], next[16];
      snprintf(name, sizeof name, "t%d", t);
      snprintf(version, sizeof version, "1.%d.0-r0", v);
      snprintf(next, sizeof next, "t%d", t + 1);
      PackageFixture p = record(name, version);
      p.depends.push_back(t < 5 ? next : "missing");
      for (int d = 0; d < fanout && d < count; d++)
        p.depends.push_back(numbered("p", count - 1 - d));
      s.available.push_back(p);
    }
  return s;
}

// Many failing candidate tests per step. a000 ... a239 each depend 32 times on
// lib with a constraint every lib version meets, except a239's last entry,
// which none meets; b1 and b2 have 50 versions each; lib has the remaining
// 172. Every one of the 2500 combinations of b1 and b2 then tests all 172
// lib versions against the 7680 entries that name lib before the search
// backs up. Failed candidate tests are not steps, so this stays far below
// the step limit (2791 steps).
Scenario candidate_tests() {
  Scenario s;
  s.repos.push_back(solver_test::RepoSpec{"main", 10, true, ""});
  for (int k = 0; k < 240; k++) {
    PackageFixture p = record(numbered("a", k));
    for (int d = 0; d < 32; d++)
      p.depends.push_back(k == 239 && d == 31 ? "lib <0.0.1-r0" : "lib >=0.0.1-r0");
    s.available.push_back(p);
  }
  for (const char *name : {"b1", "b2"})
    for (int v = 0; v < 50; v++) s.available.push_back(record(name, numbered("1.", v) + ".0-r0"));
  for (int v = 0; v < 172; v++) s.available.push_back(record("lib", numbered("1.", v) + ".0-r0"));
  return s;
}

std::vector<std::string> candidate_test_names() {
  std::vector<std::string> names;
  for (int k = 0; k < 240; k++) names.push_back(numbered("a", k));
  names.insert(names.end(), {"b1", "b2", "lib"});
  return names;
}

// Standard error goes to /dev/null while a benchmark runs: every failed
// search prints its message.
struct Quiet {
  int saved = dup(2);
  Quiet() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    dup2(saved, 2);
    close(saved);
  }
};

void run(benchmark::State &state, const Scenario &s, bool reference, const char *expected,
         const std::vector<std::string> &names = {"p000"}) {
  solver_test::Tables tables(s);
  Quiet quiet;
  std::string outcome;
  for (auto _ : state) {
    if (reference) {
      solver_reference::Outcome o = solver_reference::solve(names, 0);
      outcome = o.failed ? o.message : "plan of " + std::to_string(o.plan.size());
      state.counters["steps"] = o.steps;
    } else {
      clear_solver();
      try {
        solve(names, 0);
        outcome = "plan of " + std::to_string(nchosen);
      } catch (const Failure &) {
        outcome = last_failure;
      }
      state.counters["steps"] = solver_steps;
    }
  }
  if (outcome != expected) state.SkipWithError(("unexpected outcome: " + outcome).c_str());
}

void solve_resolves(benchmark::State &state) {
  run(state, resolving(512, 32), false, "plan of 512");
}
void solve_step_limit(benchmark::State &state) {
  run(state, backtracking(470, 32), false, "dependency search limit exceeded");
}
void solve_candidate_tests(benchmark::State &state) {
  run(state, candidate_tests(), false,
      "no dependency solution (missing package, incompatible constraints, source, ABI, conflict "
      "or cycle)",
      candidate_test_names());
}
void reference_resolves(benchmark::State &state) {
  int count = static_cast<int>(state.range(0));
  run(state, resolving(count, 32), true, ("plan of " + std::to_string(count)).c_str());
}
void reference_step_limit(benchmark::State &state) {
  run(state, backtracking(static_cast<int>(state.range(0)), 8), true,
      "dependency search limit exceeded");
}
void solve_step_limit_small(benchmark::State &state) {
  run(state, backtracking(static_cast<int>(state.range(0)), 8), false,
      "dependency search limit exceeded");
}

BENCHMARK(solve_resolves)->Name("Solve/resolves")->Unit(benchmark::kMillisecond);
BENCHMARK(solve_step_limit)->Name("Solve/step_limit")->Unit(benchmark::kMillisecond);
BENCHMARK(solve_candidate_tests)->Name("Solve/candidate_tests")->Unit(benchmark::kMillisecond);
BENCHMARK(solve_step_limit_small)
    ->Name("Solve/step_limit_fanout8")
    ->ArgName("chain")
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(reference_resolves)
    ->Name("Reference/resolves")
    ->ArgName("packages")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(reference_step_limit)
    ->Name("Reference/step_limit_fanout8")
    ->ArgName("chain")
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
