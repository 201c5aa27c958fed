// The solver and the removal planner, three ways: the scenario files of
// tests/solver (hand-written cases with their expected plan or message), the
// table capacities, and a differential test that runs quarn's search and the
// literal reference of solver_test_reference.h on many generated scenarios
// and requires the same plan, step count and message from both.
#include "solver/solve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fail.h"
#include "base/test_support.h"
#include "solver/remove_plan.h"
#include "solver/solver_test_support.h"

namespace {

using solver_test::PackageFixture;
using solver_test::RepoSpec;
using solver_test::Result;
using solver_test::Run;
using solver_test::Scenario;
using solver_test::Tables;

// Sends standard error to /dev/null for one scope: every refused scenario
// prints its "quarn: ..." line there, thousands of them in the differential
// test. Test failures are reported on standard output and stay visible.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }

 private:
  int saved_;
};

std::string join(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += "  " + line + "\n";
  return out.empty() ? "  (empty plan)\n" : out;
}

// ---------------------------------------------------------------------------
// Scenario files

std::string scenario_dir() {
  std::string here = __FILE__;  // <source>/src/solver/solve_test.cc
  for (int k = 0; k < 3; k++) here = here.substr(0, here.rfind('/'));
  return here + "/tests/solver";
}

std::vector<std::string> scenario_files() {
  std::vector<std::string> files;
  if (DIR *dir = opendir(scenario_dir().c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.ends_with(".test")) files.push_back(name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  // A missing directory must fail, not pass with no cases.
  if (files.empty()) files.push_back("missing-scenario-directory.test");
  return files;
}

// The mismatches between what a command left behind and a run's
// expectations, as text; empty when it matches.
std::string mismatch(const Run &run, const Result &got) {
  std::string out;
  if (run.expect_failure) {
    if (!got.failed)
      out += "expected failure \"" + run.message + "\", got the plan\n" + join(got.entries());
    else if (got.message != run.message)
      out += "expected failure \"" + run.message + "\", got \"" + got.message + "\"\n";
  } else if (got.failed) {
    out += "expected the plan\n" + join(run.plan) + "got failure \"" + got.message + "\"\n";
  } else if (got.entries() != run.plan) {
    out += "expected the plan\n" + join(run.plan) + "got\n" + join(got.entries());
  }
  if (run.steps >= 0 && got.steps != run.steps)
    out +=
        "expected " + std::to_string(run.steps) + " steps, got " + std::to_string(got.steps) + "\n";
  return out;
}

class SolverScenarios : public ::testing::TestWithParam<std::string> {};

// Every run of every scenario, against its expectations, through quarn and
// through the reference (which shows that the reference reads the rules the
// same way as the hand-written expectations do).
TEST_P(SolverScenarios, File) {
  std::string file = scenario_dir() + "/" + GetParam();
  std::string text = base_test::file_content(file);
  ASSERT_NE(text, "<unreadable>") << file;
  std::vector<Scenario> scenarios;
  std::string error;
  ASSERT_TRUE(solver_test::parse_scenarios(GetParam(), text, scenarios, &error)) << error;
  for (const Scenario &s : scenarios)
    for (const solver_test::Run &run : s.runs) {
      SCOPED_TRACE(GetParam() + ":" + std::to_string(run.line));
      Tables tables(s);
      QuietStderr quiet;
      Result reference = solver_test::run_reference(run.command, run.operands);
      Result got = solver_test::run_product(run.command, run.operands);
      EXPECT_EQ(mismatch(run, got), "") << "quarn";
      EXPECT_EQ(mismatch(run, reference), "") << "reference";
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, SolverScenarios, ::testing::ValuesIn(scenario_files()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param.substr(0, info.param.size() - 5);
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---------------------------------------------------------------------------
// Table capacities: requests, installed requests and the plan.

PackageFixture package(const std::string &origin, const std::string &name,
                    const std::string &version = "1.0.0-r0") {
  PackageFixture p;
  p.origin = origin;
  p.name = name;
  p.version = version;
  p.source = "main";
  return p;
}

// A full system: installed_capacity packages n0, n1, ... from "main".
Scenario full_system() {
  Scenario s;
  s.repos.push_back(RepoSpec{"main", 0, true, ""});
  for (int k = 0; k < installed_capacity; k++)
    s.installed.push_back(package("installed", "n" + std::to_string(k)));
  return s;
}

TEST(SolveLimits, Capacities) {
  std::vector<std::string> many;
  for (int k = 0; k < request_capacity + 1; k++) many.push_back("p" + std::to_string(k));
  Scenario empty;
  empty.repos.push_back(RepoSpec{"main", 0, true, ""});
  Scenario full = full_system();
  // The last installed package needs one more, so the plan would hold one
  // more than it can.
  Scenario overfull = full_system();
  overfull.installed.back().depends.push_back("extra");
  overfull.available.push_back(package("main", "extra"));

  struct Case {
    const char *what;
    const Scenario *scenario;
    std::vector<std::string> operands;
    std::string message;  // empty: succeeds
    int plan_size;
  } cases[] = {
      {"one name too many", &empty, many, "too many requested packages", 0},
      {"as many names as fit", &empty, std::vector<std::string>(many.begin(), many.end() - 1),
       "no dependency solution (missing package, incompatible constraints, source, ABI, "
       "conflict or cycle)",
       0},
      // The length is checked before the name, which is not valid either.
      {"256 bytes", &empty, {std::string(256, 'A')}, "request too long", 0},
      {"255 bytes", &empty, {std::string(255, 'A')}, "invalid package request", 0},
      {"255 bytes with a version",
       &empty,
       {std::string(246, 'a') + "=1.0.0-r0"},
       "invalid package request",
       0},
      {"full and a new name", &full, {"new"}, "too many installed packages", 0},
      {"full, one named", &full, {"n7"}, "", installed_capacity},
      {"full and a dependency", &overfull, {}, "too many packages in plan", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tables tables(*c.scenario);
    QuietStderr quiet;
    Result got = solver_test::run_product("install", c.operands);
    EXPECT_EQ(got.failed ? got.message : "", c.message);
    if (!got.failed) {
      EXPECT_EQ(got.plan.size(), static_cast<size_t>(c.plan_size));
    }
  }
}

// ---------------------------------------------------------------------------
// Differential test against the literal reference

// Scenario count and seed: QUARN_SOLVER_SCENARIOS and QUARN_SOLVER_SEED.
long env_number(const char *name, long fallback) {
  const char *text = getenv(name);
  return text && *text ? strtol(text, nullptr, 10) : fallback;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  // Every twentieth scenario is a deep search with many versions (see deep()).
  Scenario next(std::string &command, std::vector<std::string> &operands) {
    count_++;
    deep_ = count_ % 20 == 0;
    return deep_ ? deep(command, operands) : wide(command, operands);
  }
  bool last_was_deep() const { return deep_; }

 private:
  std::mt19937_64 random_;
  long count_ = 0;
  bool deep_ = false;

  int below(size_t n) { return static_cast<int>(random_() % n); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T &pick(const std::vector<T> &from) {
    return from[below(from.size())];
  }

  const std::vector<std::string> versions_ = {"1.0.0-r0", "1.0.0-r1",  "1.1.0-r0",
                                              "2.0.0-r0", "01.0.0-r0", "0.9.0-r5"};
  const std::vector<std::string> operators_ = {">=", ">", "<", "<=", "="};

  // A dependency expression on `target`: mostly well-formed, sometimes with
  // odd but valid spacing, sometimes malformed in one of the ways the
  // dependency and constraint readers refuse (some of which go unnoticed when
  // an earlier clause already fails).
  std::string dependency_text(const std::string &target) {
    const std::string &v = pick(versions_);
    int r = below(100);
    if (r < 40) return target;
    if (r < 70) return target + " " + pick(operators_) + v;
    if (r < 82)
      return target + " " + pick(operators_) + v + "," + pick(operators_) + pick(versions_);
    if (r < 88) return target + "  >=" + v + " ,< 2.0.0-r0";
    if (r < 93) return target + " ";
    std::vector<std::string> broken = {
        target + " >=" + v + ",",
        target + "  ",
        target + " <" + v + ",",
        target + " >=1.0.0-r0,<bad",
        ">=" + v,
        target + " >=",
        target + " >=1.0.0",
        target + " ==" + v,
        target + "==" + v,
        "",
        target + "\t>=" + v,
        "Foo",
        target + " >=" + v + ", ",
        target + " ~" + v,
        std::string(64, 'a'),
        target + " <0.0.0-r0,>=x",
    };
    return pick(broken);
  }

  void relations(PackageFixture &p, const std::vector<std::string> &names) {
    int n = below(10) < 5 ? 0 : 1 + below(3);
    for (int k = 0; k < n; k++)
      p.depends.push_back(dependency_text(chance(5) ? "missing" : pick(names)));
    if (chance(15)) p.conflicts.push_back(pick(names));
  }

  void add_repos(Scenario &s, int count) {
    const std::vector<std::string> ids = {"main", "extra", "local"};
    for (int k = 0; k < count; k++) {
      RepoSpec r;
      r.id = ids[k];
      r.priority = pick(std::vector<int>{0, 10, 10, 20});
      r.official = chance(60);
      if (chance(20)) r.prefix = pick(std::vector<std::string>{"lib", "p"});
      s.repos.push_back(r);
    }
  }

  // A handful of names, each a few times installed or offered, with few
  // relations between them: exercises admissibility, priorities, candidate
  // order, ambiguity, downgrades, conflicts, cycles and malformed texts.
  Scenario wide(std::string &command, std::vector<std::string> &operands) {
    Scenario s;
    add_repos(s, 2 + below(2));
    std::vector<std::string> pool = {"app",  "lib",    "libz", "pkg", "pty",
                                     "tool", "kernel", "musl", "zed"};
    std::shuffle(pool.begin(), pool.end(), random_);
    std::vector<std::string> names(pool.begin(), pool.begin() + 3 + below(4));

    for (const std::string &name : names) {
      if (!chance(40)) continue;
      PackageFixture p;
      p.origin = "installed";
      p.name = name;
      p.version = pick(versions_);
      p.source = chance(85) ? pick(s.repos).id : "gone";
      p.is_explicit = chance(50);
      // Mostly a consistent system: relations on a third of the installed.
      if (chance(35)) relations(p, names);
      s.installed.push_back(p);
    }
    int offered = 2 + below(12);
    for (int k = 0; k < offered; k++) {
      PackageFixture p;
      p.origin = pick(s.repos).id;
      p.name = pick(names);
      p.version = pick(versions_);
      if (chance(5)) p.arch = "aarch64";
      if (chance(5)) p.abi = "talvenix-x86_64-v0";
      p.kind =
          chance(8) ? "kernel" : pick(std::vector<std::string>{"tool", "library", "application"});
      relations(p, names);
      s.available.push_back(p);
    }

    std::vector<std::string> present;
    for (const PackageFixture &p : s.installed) present.push_back(p.name);
    operands.clear();
    int r = below(100);
    if (r >= 78 && !present.empty()) {
      command = "remove";
      int n = 1 + below(2);
      for (int k = 0; k < n; k++) {
        int what = below(100);
        if (what < 80)
          operands.push_back(pick(present));
        else if (what < 92)
          operands.push_back(pick(names));
        else
          operands.push_back(pick(std::vector<std::string>{"kernel", "init", "base-system"}));
      }
    } else if (r >= 45 && r < 78 && !present.empty()) {
      command = r < 65 ? "upgrade" : "reinstall";
      int n = command == "upgrade" && chance(50) ? 0 : 1 + below(2);
      for (int k = 0; k < n; k++) operands.push_back(pick(present));
    } else {
      command = r < 45 || chance(50) ? "install" : "upgrade";
      int n = command == "upgrade" ? below(2) : 1 + below(3);
      for (int k = 0; k < n; k++) {
        std::string name = chance(5) ? "missing" : pick(names);
        int form = below(100);
        if (form < 25)
          name += "=" + pick(versions_);
        else if (form < 26)
          name += "=";
        else if (form < 27)
          name += "=1.0";
        else if (form < 28)
          name = "Foo";
        operands.push_back(name);
      }
    }
    return s;
  }

  // A chain c1 -> c2 -> ... -> ck of names with many versions each, whose
  // end is often unsatisfiable, so that the search backtracks through the
  // product of the version counts and often runs into the step limit.
  Scenario deep(std::string &command, std::vector<std::string> &operands) {
    Scenario s;
    add_repos(s, 1 + below(2));
    for (RepoSpec &r : s.repos) {
      r.prefix.clear();
      if (chance(80)) r.priority = 10;
    }
    int k = 3 + below(4), v = 5 + below(8);
    bool dead_end = chance(60);
    for (int i = 1; i <= k; i++)
      for (int j = 0; j < v; j++) {
        PackageFixture p;
        p.origin = s.repos[j % s.repos.size()].id;
        p.name = "c" + std::to_string(i);
        p.version = "1." + std::to_string(j) + ".0-r0";
        if (i < k) {
          std::string next = "c" + std::to_string(i + 1);
          p.depends.push_back(chance(70) ? next
                                         : next + " >=1." + std::to_string(below(v)) + ".0-r0");
          if (chance(10)) p.depends.push_back("c" + std::to_string(1 + below(i)) + " >=1.0.0-r0");
          if (chance(3)) p.conflicts.push_back("c" + std::to_string(1 + below(k)));
        } else if (dead_end || j > 0) {
          p.depends.push_back(chance(80) ? "missing" : "c1 <1.0.0-r0");
        }
        if (chance(1)) p.depends.push_back(dependency_text("c" + std::to_string(1 + below(k))));
        s.available.push_back(p);
      }
    // Now and then the same version twice at equal priority.
    if (s.repos.size() == 2 && s.repos[0].priority == s.repos[1].priority && chance(20)) {
      PackageFixture twin = s.available[below(s.available.size())];
      twin.origin = twin.origin == s.repos[0].id ? s.repos[1].id : s.repos[0].id;
      s.available.push_back(twin);
    }
    operands.assign(1, "c1");
    command = "install";
    if (chance(30)) {
      PackageFixture p = s.available[below(s.available.size())];
      p.origin = "installed";
      p.source = s.repos[0].id;
      s.installed.push_back(p);
      command = chance(50) ? "upgrade" : "install";
      if (command == "upgrade" && chance(50)) operands.clear();
    }
    return s;
  }
};

// Where a plan record sits in the tables, to tell apart records that print
// the same.
std::string where(const Package *p) {
  for (int k = 0; k < ninstalled; k++)
    if (installed[k] == p) return "installed[" + std::to_string(k) + "]";
  for (int k = 0; k < navailable; k++)
    if (available[k] == p) return "available[" + std::to_string(k) + "]";
  return "?";
}

std::string describe(const Result &r) {
  std::string out = "  steps " + std::to_string(r.steps) + "\n";
  if (r.failed) return out + "  fail " + r.message + "\n";
  std::vector<std::string> entries = r.entries();
  for (size_t k = 0; k < entries.size(); k++)
    out += "  want " + entries[k] + "  (" + where(r.plan[k]) + ")\n";
  return entries.empty() ? out + "  want nothing\n" : out;
}

bool same(const Result &a, const Result &b) {
  if (a.failed != b.failed || a.steps != b.steps) return false;
  if (a.failed) return a.message == b.message;
  return a.plan == b.plan && a.explicit_flags == b.explicit_flags;
}

// Runs a scenario both ways; on disagreement fills *report with both
// outcomes. *ending, when given, gets a short name for how quarn's run ended.
bool agree(const Scenario &s, const std::string &command, const std::vector<std::string> &operands,
           std::string *report = nullptr, std::string *ending = nullptr) {
  Tables tables(s);
  Result reference = solver_test::run_reference(command, operands);
  Result got = solver_test::run_product(command, operands);
  if (ending) {
    *ending = command == "remove" ? "remove: " : "solve: ";
    if (!got.failed) {
      *ending += got.plan.empty() ? "empty plan" : "plan";
    } else {
      // The message up to its first variable part.
      std::vector<std::string> w = solver_test::words(got.message);
      if (w.size() >= 3 && w[1] == "requires")
        *ending += "%s requires %s";
      else
        for (size_t k = 0; k < w.size() && k < 3; k++) *ending += (k ? " " : "") + w[k];
    }
  }
  if (same(reference, got)) return true;
  if (report) *report = "reference:\n" + describe(reference) + "quarn:\n" + describe(got);
  return false;
}

// Removes records, relations, operands and repositories one at a time for as
// long as the two still disagree, to report a small case.
void shrink(Scenario &s, std::string &command, std::vector<std::string> &operands) {
  auto keeps = [&](Scenario &candidate, std::vector<std::string> &ops) {
    if (agree(candidate, command, ops)) return false;
    s = candidate;
    operands = ops;
    return true;
  };
  bool changed = true;
  while (changed) {
    changed = false;
    for (auto *table : {&s.installed, &s.available})
      for (size_t k = 0; k < table->size(); k++) {
        Scenario c = s;
        auto &t = table == &s.installed ? c.installed : c.available;
        t.erase(t.begin() + static_cast<long>(k));
        if (keeps(c, operands)) changed = true, k--;
      }
    for (int side = 0; side < 2; side++)
      for (size_t k = 0; k < (side ? s.available : s.installed).size(); k++)
        for (int list = 0; list < 2; list++)
          for (size_t e = 0;; e++) {
            Scenario c = s;
            PackageFixture &p = (side ? c.available : c.installed)[k];
            auto &entries = list ? p.conflicts : p.depends;
            if (e >= entries.size()) break;
            entries.erase(entries.begin() + static_cast<long>(e));
            if (keeps(c, operands)) changed = true, e--;
          }
    for (size_t k = 0; k < operands.size(); k++) {
      std::vector<std::string> ops = operands;
      ops.erase(ops.begin() + static_cast<long>(k));
      Scenario c = s;
      if (keeps(c, ops)) changed = true, k--;
    }
    for (size_t k = 0; k < s.repos.size(); k++) {
      bool used = false;
      for (const PackageFixture &p : s.available) used = used || p.origin == s.repos[k].id;
      if (used) continue;
      Scenario c = s;
      c.repos.erase(c.repos.begin() + static_cast<long>(k));
      if (keeps(c, operands)) changed = true, k--;
    }
  }
}

TEST(SolverDifferential, AgreesWithReference) {
  long count = env_number("QUARN_SOLVER_SCENARIOS", 5000);
  long seed = env_number("QUARN_SOLVER_SEED", 20240611);
  Generator generator(static_cast<uint64_t>(seed));
  // How the compared runs ended, to show what the generator reached.
  std::map<std::string, long> endings;
  QuietStderr quiet;
  for (long n = 0; n < count; n++) {
    std::string command;
    std::vector<std::string> operands;
    Scenario s = generator.next(command, operands);
    std::string report, ending;
    if (!agree(s, command, operands, &report, &ending)) {
      shrink(s, command, operands);
      agree(s, command, operands, &report);
      ADD_FAILURE() << "scenario " << n << " of seed " << seed
                    << " disagrees; smallest disagreeing form:\n"
                    << solver_test::print_scenario(s, command, operands) << report;
      return;
    }
    endings[(generator.last_was_deep() ? "deep " : "") + ending]++;
  }
  std::string summary;
  for (const auto &[ending, times] : endings)
    summary += "  " + std::to_string(times) + "  " + ending + "\n";
  printf("%ld scenarios of seed %ld:\n%s", count, seed, summary.c_str());
}

}  // namespace
