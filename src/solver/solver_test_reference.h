// A literal model of the dependency search and the removal planner, for the
// unit tests and the benchmarks only; it is not part of quarn.
//
// It follows the rules word for word and keeps none of the product's
// bookkeeping: every step re-reads every request, every depends entry of
// every selected package (parsing the dependency text again each time with
// dependency() and satisfies()) and every conflict against the whole
// selection, rebuilds and sorts the candidate list of the wanted name, and
// checks cycles by the recursive visit. Its cost per step is therefore the
// selection size times the number of dependencies in it, which is what the
// product avoids; the two must still agree on the plan, the step count and
// the failure message in every case.
//
// It reads `installed`, `available` and `repos` and nothing else of the
// product's state: it has its own request table, selection and step counter,
// and reports the explicit flags it would set instead of writing them into
// the records. Failures go through fail() like the product's, so the message
// can be compared through last_failure.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "base/paths.h"
#include "pkg/installed_db.h"
#include "pkg/manifest.h"
#include "pkg/version.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"

namespace solver_reference {

// What one run of solve() or plan_remove() left behind.
struct Outcome {
  bool failed = false;
  std::string message;              // the failure message, when failed
  int steps = 0;                    // search steps taken, also when failed
  std::vector<Package *> plan;      // chosen records in order, when not failed
  std::vector<int> explicit_flags;  // the explicit flag of each plan record
};

class Search {
 public:
  Outcome run(const std::vector<std::string> &names, int upgrade) {
    Outcome out;
    try {
      add_requests(names, upgrade);
      if (!search())
        fail(
            "no dependency solution (missing package, incompatible constraints, source, ABI, "
            "conflict or cycle)");
      for (Package *p : selected_) {
        int i = first_installed(p->name);
        int flag = i >= 0 ? installed[i]->is_explicit : 0;
        for (const Req &r : requests_)
          if (r.name == p->name && r.is_explicit) flag = 1;
        out.plan.push_back(p);
        out.explicit_flags.push_back(flag);
      }
    } catch (const Failure &) {
      out.failed = true;
      out.message = last_failure;
      out.plan.clear();
      out.explicit_flags.clear();
    }
    out.steps = steps_;
    return out;
  }

 private:
  struct Req {
    std::string name;
    std::string constraint;
    int is_explicit;
    int upgrade;
  };

  std::vector<Req> requests_;
  std::vector<Package *> selected_;
  int steps_ = 0;

  static int first_installed(std::string_view name) {
    for (int i = 0; i < ninstalled; i++)
      if (installed[i]->name == name) return i;
    return -1;
  }

  static bool is_protected_name(std::string_view name) {
    return name == "kernel" || name == "musl" || name == "init" || name == "quarn" ||
           name == "base-system";
  }

  static bool admissible_record(const Package &p) {
    if (p.is_installed) return true;
    const Repository &r = repos[p.repository];
    if (p.arch != "x86_64" || p.abi != "talvenix-x86_64-v1") return false;
    if (is_protected_name(p.name) && !r.official) return false;
    if (!r.prefix.empty() && p.name.compare(0, r.prefix.size(), r.prefix) != 0) return false;
    int i = first_installed(p.name);
    if (i >= 0 && installed[i]->source != r.id) return false;
    if (p.kind == "kernel" && (p.name != "kernel" || !r.official)) return false;
    return true;
  }

  void add_requests(const std::vector<std::string> &names, int upgrade) {
    for (const std::string &arg : names) {
      if (requests_.size() == 512) fail("too many requested packages");
      if (arg.size() > 255) fail("request too long");
      size_t eq = arg.find('=');
      std::string constraint;
      if (eq != std::string::npos) {
        std::string text = arg.substr(eq + 1);
        version_cmp(text, text);
        constraint = "= " + text;
      }
      std::string name = arg.substr(0, eq);
      if (!valid_name(name)) fail("invalid package request");
      requests_.push_back(Req{name, constraint, 1, 1});
    }
    for (int i = 0; i < ninstalled; i++) {
      bool requested = false;
      for (const Req &r : requests_)
        if (r.name == installed[i]->name) requested = true;
      if (requested) continue;
      if (requests_.size() == 512) fail("too many installed packages");
      requests_.push_back(Req{installed[i]->name, "", 0, names.empty() && upgrade == 1 ? 1 : 0});
    }
  }

  bool is_selected(std::string_view name) const {
    for (const Package *s : selected_)
      if (s->name == name) return true;
    return false;
  }

  // The candidate test against the current selection.
  bool constraints(const Package &p) const {
    for (const Req &r : requests_)
      if (r.name == p.name && !satisfies(p.version, r.constraint)) return false;
    for (const Package *s : selected_)
      for (int k = 0; k < s->ndepends; k++) {
        Dependency d = dependency(s->depends[k]);
        if (d.name == p.name && !satisfies(p.version, d.constraint)) return false;
      }
    int i = first_installed(p.name);
    if (i >= 0 && version_cmp(p.version, installed[i]->version) < 0) {
      bool exact = false;
      for (const Req &r : requests_)
        if (r.name == p.name && r.is_explicit && r.constraint.starts_with("=")) exact = true;
      if (!exact) return false;
    }
    return true;
  }

  bool cycle_visit(size_t position, std::vector<int> &states) const {
    if (states[position] == 1) return true;
    if (states[position] == 2) return false;
    states[position] = 1;
    const Package *p = selected_[position];
    for (int k = 0; k < p->ndepends; k++) {
      Dependency d = dependency(p->depends[k]);
      for (size_t j = 0; j < selected_.size(); j++)
        if (selected_[j]->name == d.name) {
          if (cycle_visit(j, states)) return true;
          break;
        }
    }
    states[position] = 2;
    return false;
  }

  bool has_cycle() const {
    std::vector<int> states(selected_.size(), 0);
    for (size_t position = 0; position < selected_.size(); position++)
      if (cycle_visit(position, states)) return true;
    return false;
  }

  bool search() {
    if (++steps_ > 20000) fail("dependency search limit exceeded");
    for (const Package *q : selected_)
      if (!constraints(*q)) return false;
    for (const Package *s : selected_)
      for (int c = 0; c < s->nconflicts; c++)
        if (is_selected(s->conflicts[c])) return false;

    std::string wanted;
    bool found = false;
    for (const Req &r : requests_)
      if (!is_selected(r.name)) {
        wanted = r.name;
        found = true;
        break;
      }
    for (size_t s = 0; s < selected_.size() && !found; s++)
      for (int k = 0; k < selected_[s]->ndepends && !found; k++) {
        Dependency d = dependency(selected_[s]->depends[k]);
        if (!is_selected(d.name)) {
          wanted = d.name;
          found = true;
        }
      }
    if (!found) return !has_cycle();
    if (selected_.size() == 512) fail("too many packages in plan");

    std::vector<Package *> list;
    int i = first_installed(wanted);
    if (i >= 0) list.push_back(installed[i]);
    bool any = false;
    int best = 0;
    for (int k = 0; k < navailable; k++)
      if (available[k]->name == wanted && admissible_record(*available[k])) {
        int priority = repos[available[k]->repository].priority;
        if (!any || priority > best) best = priority;
        any = true;
      }
    for (int k = 0; k < navailable; k++)
      if (available[k]->name == wanted && admissible_record(*available[k]) &&
          repos[available[k]->repository].priority == best)
        list.push_back(available[k]);
    if (list.empty()) return false;

    for (size_t p = 0; p + 1 < list.size(); p++)
      for (size_t q = p + 1; q < list.size(); q++)
        if (version_cmp(list[p]->version, list[q]->version) < 0) std::swap(list[p], list[q]);
    bool upgrading = false;
    for (const Req &r : requests_)
      if (r.name == wanted && r.upgrade) upgrading = true;
    if (!upgrading)
      for (size_t p = 0; p < list.size(); p++)
        if (list[p]->is_installed) {
          Package *record = list[p];
          list.erase(list.begin() + static_cast<long>(p));
          list.insert(list.begin(), record);
          break;
        }

    for (size_t c = 0; c < list.size(); c++) {
      Package *candidate = list[c];
      if (!constraints(*candidate)) continue;
      if (!candidate->is_installed)
        for (size_t q = c + 1; q < list.size(); q++)
          if (!list[q]->is_installed && list[q]->repository != candidate->repository &&
              version_cmp(list[q]->version, candidate->version) == 0)
            fail("ambiguous repository for %s; adjust priorities", wanted.c_str());
      selected_.push_back(candidate);
      if (search()) return true;
      selected_.pop_back();
    }
    return false;
  }
};

// The search for `names` as solve(names, upgrade) would run it.
inline Outcome solve(const std::vector<std::string> &names, int upgrade) {
  Search search;
  return search.run(names, upgrade);
}

// The removal plan for `names` as plan_remove(names) would make it.
inline Outcome plan_remove(const std::vector<std::string> &names) {
  Outcome out;
  try {
    for (const std::string &name : names) {
      if (name == "kernel" || name == "musl" || name == "init" || name == "quarn" ||
          name == "base-system")
        fail("cannot remove protected package %s", name.c_str());
      bool present = false;
      for (int i = 0; i < ninstalled; i++)
        if (installed[i]->name == name) present = true;
      if (!present) fail("package is not installed: %s", name.c_str());
    }
    for (int i = 0; i < ninstalled; i++)
      if (std::find(names.begin(), names.end(), installed[i]->name) == names.end())
        out.plan.push_back(installed[i]);
    for (const Package *p : out.plan)
      for (int k = 0; k < p->ndepends; k++) {
        Dependency d = dependency(p->depends[k]);
        bool met = false;
        for (const Package *q : out.plan)
          if (q->name == d.name && satisfies(q->version, d.constraint)) met = true;
        if (!met) fail("%s requires %s", p->name.c_str(), p->depends[k].c_str());
      }
    for (const Package *p : out.plan) out.explicit_flags.push_back(p->is_explicit);
  } catch (const Failure &) {
    out.failed = true;
    out.message = last_failure;
    out.plan.clear();
    out.explicit_flags.clear();
  }
  return out;
}

}  // namespace solver_reference
