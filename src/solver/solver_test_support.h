// Solver scenarios for the unit tests and the benchmarks: a small description
// of the repositories, the installed and the available packages and the
// commands to run, the reader and writer of its text form
// (tests/solver/README.md), and the loader that turns it into the tables the
// solver reads.
//
// Records are built field by field here, independently of the solver, with
// the values the manifest reader and the installed database would give them:
// installed records have is_installed set, repository -1 and their source
// repository id; available records hold the index of their repository in
// `repos` and its id as their source.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "pkg/installed_db.h"
#include "pkg/manifest.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"
#include "solver/remove_plan.h"
#include "solver/solve.h"
#include "solver/solver_test_reference.h"

namespace solver_test {

struct RepoSpec {
  std::string id;
  int priority = 0;
  bool official = false;
  std::string prefix;
};

struct PackageFixture {
  std::string origin;  // "installed", or the id of the repository offering it
  std::string name;
  std::string version;
  std::string kind = "tool";
  std::string arch = "x86_64";
  std::string abi = "talvenix-x86_64-v1";
  std::string source;        // installed only: the repository it came from
  bool is_explicit = false;  // installed only
  std::vector<std::string> depends;
  std::vector<std::string> conflicts;
};

// One command and what it must leave behind.
struct Run {
  int line = 0;
  std::string command;  // install, upgrade, reinstall or remove
  std::vector<std::string> operands;
  bool expect_failure = false;
  std::string message;
  std::vector<std::string> plan;  // as plan_entry() writes them
  int steps = -1;                 // -1: not checked
};

struct Scenario {
  std::string file;
  int line = 0;
  std::vector<RepoSpec> repos;
  std::vector<PackageFixture> installed, available;
  std::vector<Run> runs;
};

// One chosen record as the scenario files write it: "name version origin",
// then " explicit" when its explicit flag is set.
inline std::string plan_entry(const Package &p, int is_explicit) {
  std::string origin = p.is_installed ? "installed" : repos[p.repository].id;
  return p.name + " " + p.version + " " + origin + (is_explicit ? " explicit" : "");
}

// What a command left behind: the failure message, or the plan.
struct Result {
  bool failed = false;
  std::string message;
  int steps = 0;
  std::vector<Package *> plan;
  std::vector<int> explicit_flags;

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (size_t k = 0; k < plan.size(); k++) out.push_back(plan_entry(*plan[k], explicit_flags[k]));
    return out;
  }
};

// Fills repos, installed and available from a scenario and empties every
// table again (deleting the records) when it goes away.
class Tables {
 public:
  explicit Tables(const Scenario &s) {
    clear();
    for (const RepoSpec &r : s.repos) {
      Repository &out = repos[nrepo++];
      out.id = r.id;
      out.url = "file:///srv/" + r.id;
      out.key = r.id;
      out.prefix = r.prefix;
      out.priority = r.priority;
      out.official = r.official ? 1 : 0;
    }
    for (const PackageFixture &fixture : s.installed) {
      Package *p = make(fixture);
      p->is_installed = 1;
      p->repository = -1;
      p->is_explicit = p->loaded_explicit = fixture.is_explicit ? 1 : 0;
      p->source = fixture.source;
      add_installed(p);
    }
    for (const PackageFixture &fixture : s.available) {
      Package *p = make(fixture);
      for (int k = 0; k < nrepo; k++)
        if (repos[k].id == fixture.origin) p->repository = k;
      p->source = fixture.origin;
      p->url = fixture.name + "-" + fixture.version + ".spkg";
      available[navailable++] = p;
    }
  }
  Tables(const Tables &) = delete;
  Tables &operator=(const Tables &) = delete;
  ~Tables() { clear(); }

 private:
  static Package *make(const PackageFixture &fixture) {
    auto p = std::make_unique<Package>();
    p->name = fixture.name;
    p->version = fixture.version;
    p->description = fixture.name;
    p->kind = fixture.kind;
    p->arch = fixture.arch;
    p->abi = fixture.abi;
    p->depends = fixture.depends;
    p->conflicts = fixture.conflicts;
    p->ndepends = static_cast<int>(p->depends.size());
    p->nconflicts = static_cast<int>(p->conflicts.size());
    return p.release();
  }

  static void clear() {
    clear_solver();
    clear_installed();
    clear_available();
    for (int k = 0; k < nrepo; k++) repos[k] = Repository();
    nrepo = 0;
  }
};

// Runs one command through quarn's solver or removal planner on the loaded
// tables. install, upgrade and reinstall go to solve() with upgrade 0, 1 and
// 1; remove goes to plan_remove().
inline Result run_product(const std::string &command, const std::vector<std::string> &operands) {
  Result out;
  last_failure.clear();
  try {
    if (command == "remove")
      plan_remove(operands);
    else
      solve(operands, command == "install" ? 0 : 1);
    for (int k = 0; k < nchosen; k++) {
      out.plan.push_back(chosen[k]);
      out.explicit_flags.push_back(chosen[k]->is_explicit);
    }
  } catch (const Failure &) {
    out.failed = true;
    out.message = last_failure;
  }
  out.steps = command == "remove" ? 0 : solver_steps;
  return out;
}

// The same command through the literal reference. It changes no record, so
// it may run before the product on the same tables.
inline Result run_reference(const std::string &command, const std::vector<std::string> &operands) {
  solver_reference::Outcome o =
      command == "remove" ? solver_reference::plan_remove(operands)
                          : solver_reference::solve(operands, command == "install" ? 0 : 1);
  Result out;
  out.failed = o.failed;
  out.message = o.message;
  out.steps = o.steps;
  out.plan = o.plan;
  out.explicit_flags = o.explicit_flags;
  return out;
}

// Splits at single spaces; runs of spaces give no empty words.
inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && text[p] == ' ') p++;
    size_t end = text.find(' ', p);
    if (end == std::string_view::npos) end = text.size();
    if (end > p) out.emplace_back(text.substr(p, end - p));
    p = end;
  }
  return out;
}

// Reads the scenario text of tests/solver/*.test. Returns false with *error
// ("line N: ...") on a line it does not understand.
inline bool parse_scenarios(const std::string &file, std::string_view text,
                            std::vector<Scenario> &out, std::string *error) {
  out.clear();
  out.emplace_back();
  out.back().file = file;
  out.back().line = 1;
  PackageFixture *last = nullptr;
  int number = 0;
  size_t p = 0;
  auto bad = [&](const std::string &why) {
    *error = file + ":" + std::to_string(number) + ": " + why;
    return false;
  };
  while (p < text.size()) {
    size_t end = text.find('\n', p);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(p, end - p);
    p = end + 1;
    number++;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    Scenario &s = out.back();
    std::vector<std::string> w = words(line);
    const std::string &key = w[0];
    std::string_view rest = line.substr(key.size());
    if (!rest.empty()) rest.remove_prefix(1);  // the one space after the keyword

    if (key == "---") {
      if (s.runs.empty()) return bad("scenario without a run");
      out.emplace_back();
      out.back().file = file;
      out.back().line = number + 1;
      last = nullptr;
    } else if (key == "repo") {
      if (w.size() < 2) return bad("repo needs an id");
      RepoSpec r;
      r.id = w[1];
      for (size_t k = 2; k < w.size(); k++) {
        if (w[k] == "official")
          r.official = true;
        else if (w[k].starts_with("priority="))
          r.priority = atoi(w[k].c_str() + 9);
        else if (w[k].starts_with("prefix="))
          r.prefix = w[k].substr(7);
        else
          return bad("unknown repo attribute " + w[k]);
      }
      s.repos.push_back(r);
    } else if (key == "installed" || key == "available") {
      size_t first = key == "installed" ? 1 : 2;
      if (w.size() < first + 2)
        return bad(key + " needs " + (first == 2 ? "a repository, " : "") + "a name and a version");
      PackageFixture fixture;
      fixture.origin = key == "installed" ? "installed" : w[1];
      fixture.name = w[first];
      fixture.version = w[first + 1];
      if (key == "installed") fixture.source = s.repos.empty() ? "none" : s.repos[0].id;
      for (size_t k = first + 2; k < w.size(); k++) {
        if (w[k] == "explicit" && key == "installed")
          fixture.is_explicit = true;
        else if (w[k].starts_with("source=") && key == "installed")
          fixture.source = w[k].substr(7);
        else if (w[k].starts_with("kind="))
          fixture.kind = w[k].substr(5);
        else if (w[k].starts_with("arch="))
          fixture.arch = w[k].substr(5);
        else if (w[k].starts_with("abi="))
          fixture.abi = w[k].substr(4);
        else
          return bad("unknown package attribute " + w[k]);
      }
      if (key == "available") {
        bool known = false;
        for (const RepoSpec &r : s.repos) known = known || r.id == fixture.origin;
        if (!known) return bad("unknown repository " + fixture.origin);
      }
      auto &table = key == "installed" ? s.installed : s.available;
      table.push_back(fixture);
      last = &table.back();
    } else if (key == "depends" || key == "conflicts") {
      if (!last || !s.runs.empty()) return bad(key + " without a package line before it");
      auto &list = key == "depends" ? last->depends : last->conflicts;
      if (list.size() == package_list_limit) return bad("too many " + key);
      list.emplace_back(rest);
    } else if (key == "run") {
      if (w.size() < 2) return bad("run needs a command");
      Run r;
      r.line = number;
      r.command = w[1];
      if (r.command != "install" && r.command != "upgrade" && r.command != "reinstall" &&
          r.command != "remove")
        return bad("unknown command " + r.command);
      r.operands.assign(w.begin() + 2, w.end());
      s.runs.push_back(r);
      last = nullptr;
    } else if (key == "want" || key == "fail" || key == "steps") {
      if (s.runs.empty()) return bad(key + " before run");
      Run &r = s.runs.back();
      if (key == "fail") {
        if (!r.plan.empty() || r.expect_failure) return bad("second outcome for one run");
        r.expect_failure = true;
        r.message = std::string(rest);
      } else if (key == "steps") {
        if (w.size() != 2) return bad("steps needs a number");
        r.steps = atoi(w[1].c_str());
      } else if (w.size() == 2 && w[1] == "nothing") {
        if (r.expect_failure) return bad("second outcome for one run");
      } else {
        if (r.expect_failure) return bad("second outcome for one run");
        if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "explicit"))
          return bad("want needs name, version, origin and optionally explicit");
        std::string entry = w[1] + " " + w[2] + " " + w[3];
        if (w.size() == 5) entry += " explicit";
        r.plan.push_back(entry);
      }
    } else {
      return bad("unknown keyword " + key);
    }
  }
  if (out.back().runs.empty()) {
    number++;
    return bad("scenario without a run");
  }
  return true;
}

// The scenario text of one scenario and one command (without expectations),
// in the form parse_scenarios() reads.
inline std::string print_scenario(const Scenario &s, const std::string &command,
                                  const std::vector<std::string> &operands) {
  std::string out;
  for (const RepoSpec &r : s.repos) {
    out += "repo " + r.id + " priority=" + std::to_string(r.priority);
    if (r.official) out += " official";
    if (!r.prefix.empty()) out += " prefix=" + r.prefix;
    out += "\n";
  }
  auto package = [&](const PackageFixture &p) {
    bool is_installed = p.origin == "installed";
    out += is_installed ? "installed " : "available " + p.origin + " ";
    out += p.name + " " + p.version;
    if (is_installed) out += " source=" + p.source + (p.is_explicit ? " explicit" : "");
    if (p.kind != "tool") out += " kind=" + p.kind;
    if (p.arch != "x86_64") out += " arch=" + p.arch;
    if (p.abi != "talvenix-x86_64-v1") out += " abi=" + p.abi;
    out += "\n";
    for (const std::string &d : p.depends) out += "  depends " + d + "\n";
    for (const std::string &c : p.conflicts) out += "  conflicts " + c + "\n";
  };
  for (const PackageFixture &p : s.installed) package(p);
  for (const PackageFixture &p : s.available) package(p);
  out += "run " + command;
  for (const std::string &o : operands) out += " " + o;
  return out + "\n";
}

}  // namespace solver_test
