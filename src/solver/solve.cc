#include "solver/solve.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/fail.h"
#include "base/paths.h"
#include "pkg/holds.h"
#include "pkg/installed_db.h"
#include "pkg/version.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"

std::vector<Request> requests;
int nrequest = 0;
Package *selected[plan_capacity];
int nselected = 0;
Package *chosen[plan_capacity];
int nchosen = 0;
int solver_steps = 0;

namespace {

constexpr size_t request_text_limit = 255;
constexpr std::string_view protected_names[] = {"kernel", "musl", "init", "quarn", "base-system"};

// One depends entry of a package, parsed once. `target` is the id of the
// name it depends on.
struct Entry {
  int target;
  ParsedConstraint constraint;
};

// What the search needs of one candidate package, computed when it first
// becomes a candidate. Everything here depends only on the package, the
// requests and the installed table, which do not change during the search.
struct Info {
  int name = -1;
  Version version{};
  // The entries before the first one whose name part is malformed; that one,
  // if any, is `malformed` with the message it fails with when read.
  std::vector<Entry> entries;
  int malformed = -1;
  std::string malformed_error;
  std::vector<int> conflicts;  // name ids
  bool request_ok = true;      // satisfies every request with its name
  bool downgrade_ok = true;    // not an unrequested downgrade
  // The leading entries of its name's dependents that it is known to satisfy,
  // and the serial of the last of them: while that entry is still in place,
  // nothing below it has changed either.
  size_t passed = 0;
  uint64_t passed_serial = 0;
};

struct Candidate {
  Package *package;
  bool ambiguous;  // a later candidate from another repository has the same version
};

// Per-name state of the search, indexed by name id.
struct NameState {
  std::string text;
  int position = -1;                     // in `selected`, or -1
  int conflicted = 0;                    // selected packages that conflict with it
  std::vector<const Entry *> dependents; // selected entries naming it, in order
  std::vector<uint64_t> serials;          // a unique number per push of each entry
  bool have_candidates = false;
  std::vector<Candidate> candidates;
};

// One reason the search met for a dead end. Recorded as ids while it
// searches and worded only when the search has failed.
enum class Cause {
  not_offered,  // `name`: no candidate at all
  unusable,     // `name`: offered, but no record is admissible
  needs,        // `package`'s depends entry `entry`
  no_version,   // `name`: every candidate fails one of `texts`
  downgrade,    // `name`: a candidate would downgrade the installed one
  conflicts,    // `name` declares a conflict with `other`
  cycle,        // `name` lies on a dependency cycle
  held,         // `name` is held at its installed version
};
struct Why {
  Cause kind;
  int name;
  const Package *package;
  int entry;
  int other;
  std::vector<std::string> texts;  // constraints, for no_version

  Why(Cause kind, int name, const Package *package = nullptr, int entry = -1, int other = -1)
      : kind(kind), name(name), package(package), entry(entry), other(other) {}

  bool same(const Why &o) const {
    return kind == o.kind && name == o.name && package == o.package && entry == o.entry &&
           other == o.other;
  }
};

// The first distinct reasons, in the order met.
struct Causes {
  static constexpr size_t shown = 10;
  std::vector<Why> list;

  bool full() const { return list.size() >= shown; }
  bool known(const Why &why) const {
    for (const Why &w : list)
      if (w.same(why)) return true;
    return false;
  }
  // Kept out of the search's loops: it runs only at dead ends.
  [[gnu::cold, gnu::noinline]] void note(Why why) {
    if (!full() && !known(why)) list.push_back(std::move(why));
  }
};

struct Search {
  std::unordered_map<std::string, int> ids;
  std::vector<NameState> names;
  std::unordered_map<const Package *, Info> infos;
  std::vector<int> request_names;
  // The requests of each name id, in request order.
  std::unordered_map<int, std::vector<int>> requests_of;
  // The available packages of each name, in table order.
  std::unordered_map<std::string_view, std::vector<Package *>> offered;
  uint64_t next_serial = 1;
  Causes causes;
  // Names whose refused candidates have been looked at: what refused them
  // is recorded the first time, so a search that meets the same dead end
  // again and again pays for that once.
  std::vector<char> refusal_noted;

  Search() {
    for (int k = 0; k < navailable; k++) offered[available[k]->name].push_back(available[k]);
  }

  const std::vector<int> &requests_named(int name) const {
    static const std::vector<int> none;
    auto found = requests_of.find(name);
    return found == requests_of.end() ? none : found->second;
  }

  void add_request_name(int r) {
    request_names.push_back(id(requests[r].name));
    requests_of[request_names.back()].push_back(r);
  }

  int id(std::string_view text) {
    auto [it, added] = ids.try_emplace(std::string(text), static_cast<int>(names.size()));
    if (added) names.emplace_back().text = text;
    return it->second;
  }

  Info &info(const Package *p) {
    auto [it, added] = infos.try_emplace(p);
    if (added) describe(*p, it->second);
    return it->second;
  }

  void describe(const Package &p, Info &x) {
    x.name = id(p.name);
    std::string error;
    parse_version(p.version, x.version, &error);
    for (int k = 0; k < p.ndepends; k++) {
      Dependency d;
      if (!split_dependency(p.depends[k], d, &error)) {
        x.malformed = k;
        x.malformed_error = error;
        break;
      }
      x.entries.push_back(Entry{id(d.name), parse_constraint(d.constraint)});
    }
    for (int k = 0; k < p.nconflicts; k++) x.conflicts.push_back(id(p.conflicts[k]));
    bool exact_request = false;
    for (int r : requests_named(x.name)) {
      if (!satisfies_parsed(x.version, parse_constraint(requests[r].constraint)))
        x.request_ok = false;
      if (requests[r].is_explicit && requests[r].constraint.starts_with("=")) exact_request = true;
    }
    int i = find_installed(p.name);
    if (i >= 0) {
      Version current;
      parse_version(installed[i]->version, current, &error);
      if (compare_versions(x.version, current) < 0 && !exact_request) x.downgrade_ok = false;
    }
  }

  std::vector<Candidate> &candidates(int wanted) {
    NameState &n = names[wanted];
    if (n.have_candidates) return n.candidates;
    n.have_candidates = true;
    // info() adds no names from here on (every package was described before
    // the search), so `n` stays valid.
    std::vector<Package *> list;
    int i = find_installed(n.text);
    if (i >= 0) list.push_back(installed[i]);
    int best = -1;
    auto found = offered.find(n.text);
    const std::vector<Package *> none, &offers = found == offered.end() ? none : found->second;
    for (Package *p : offers)
      if (admissible(*p)) best = std::max(best, repos[p->repository].priority);
    for (Package *p : offers)
      if (admissible(*p) && repos[p->repository].priority == best) list.push_back(p);
    for (size_t p = 0; p + 1 < list.size(); p++)
      for (size_t q = p + 1; q < list.size(); q++)
        if (compare_versions(info(list[p]).version, info(list[q]).version) < 0)
          std::swap(list[p], list[q]);
    bool upgrading = false;
    for (int r : requests_named(wanted)) upgrading = upgrading || requests[r].upgrade;
    if (!upgrading) {
      auto at = std::find_if(list.begin(), list.end(), [](Package *p) { return p->is_installed; });
      if (at != list.end()) std::rotate(list.begin(), at, at + 1);
    }
    for (size_t p = 0; p < list.size(); p++) {
      bool ambiguous = false;
      if (!list[p]->is_installed)
        for (size_t q = p + 1; q < list.size(); q++)
          if (!list[q]->is_installed && list[q]->repository != list[p]->repository &&
              compare_versions(info(list[q]).version, info(list[p]).version) == 0)
            ambiguous = true;
      n.candidates.push_back(Candidate{list[p], ambiguous});
    }
    return n.candidates;
  }

  // The candidate test against the current selection.
  bool constraints(Package *p) {
    Info &x = info(p);
    if (!x.request_ok) return false;
    NameState &n = names[x.name];
    // Entries already passed give the same answer again, so the test resumes
    // after them; only a candidate tried again and again profits, but that
    // is where the work of a long search goes.
    size_t k = 0;
    if (x.passed > 0 && x.passed <= n.dependents.size() && n.serials[x.passed - 1] == x.passed_serial)
      k = x.passed;
    for (; k < n.dependents.size(); k++) {
      if (!satisfies_parsed(x.version, n.dependents[k]->constraint)) {
        x.passed = k;
        x.passed_serial = k ? n.serials[k - 1] : 0;
        return false;
      }
    }
    x.passed = k;
    x.passed_serial = k ? n.serials[k - 1] : 0;
    return x.downgrade_ok;
  }

  void push(Package *p) {
    Info &x = info(p);
    names[x.name].position = nselected;
    selected[nselected++] = p;
    for (const Entry &e : x.entries) {
      names[e.target].dependents.push_back(&e);
      names[e.target].serials.push_back(next_serial++);
    }
    for (int c : x.conflicts) names[c].conflicted++;
  }

  void pop() {
    Info &x = info(selected[--nselected]);
    for (int c : x.conflicts) names[c].conflicted--;
    for (auto e = x.entries.rbegin(); e != x.entries.rend(); ++e) {
      names[e->target].dependents.pop_back();
      names[e->target].serials.pop_back();
    }
    names[x.name].position = -1;
  }

  // Every selected package still passes its test once the last one joined:
  // only the last one's entries are new, read for each selected package in
  // selection order.
  bool selection_consistent() {
    Info &last = info(selected[nselected - 1]);
    if (last.malformed >= 0) {
      Info &first = info(selected[0]);
      for (int k = 0; k < last.malformed; k++)
        if (last.entries[k].target == first.name &&
            !satisfies_parsed(first.version, last.entries[k].constraint)) {
          causes.note({Cause::needs, -1, selected[nselected - 1], k});
          return false;
        }
      fail("%s", last.malformed_error.c_str());
    }
    std::vector<std::pair<int, int>> order;  // (selected position, entry)
    for (size_t k = 0; k < last.entries.size(); k++) {
      int position = names[last.entries[k].target].position;
      if (position >= 0) order.emplace_back(position, static_cast<int>(k));
    }
    std::sort(order.begin(), order.end());
    for (auto [position, k] : order)
      if (!satisfies_parsed(info(selected[position]).version, last.entries[k].constraint)) {
        causes.note({Cause::needs, -1, selected[nselected - 1], k});
        return false;
      }
    return true;
  }

  // No selected package conflicts with a selected one; only pairs with the
  // last one are new.
  bool conflict_free() {
    Info &last = info(selected[nselected - 1]);
    if (names[last.name].conflicted > 0) {
      if (!causes.full()) note_conflicted(last.name);
      return false;
    }
    for (int c : last.conflicts)
      if (names[c].position >= 0) {
        causes.note({Cause::conflicts, last.name, nullptr, -1, c});
        return false;
      }
    return true;
  }

  // Records which selected package declares the conflict with `name`.
  [[gnu::cold, gnu::noinline]] void note_conflicted(int name) {
    for (int k = 0; k < nselected; k++) {
      const Info &x = info(selected[k]);
      if (std::find(x.conflicts.begin(), x.conflicts.end(), name) != x.conflicts.end()) {
        causes.note({Cause::conflicts, x.name, nullptr, -1, name});
        return;
      }
    }
  }

  bool has_cycle() {
    std::vector<char> state(nselected, 0);
    std::vector<std::pair<int, size_t>> stack;  // (position, next entry)
    for (int start = 0; start < nselected; start++) {
      if (state[start] != 0) continue;
      state[start] = 1;
      stack.assign(1, {start, 0});
      while (!stack.empty()) {
        auto &[position, next] = stack.back();
        const Info &x = info(selected[position]);
        if (next == x.entries.size()) {
          state[position] = 2;
          stack.pop_back();
          continue;
        }
        int to = names[x.entries[next++].target].position;
        if (to < 0 || state[to] == 2) continue;
        if (state[to] == 1) {
          causes.note({Cause::cycle, info(selected[to]).name});
          return true;
        }
        state[to] = 1;
        stack.emplace_back(to, 0);
      }
    }
    return false;
  }

  // One step. The cursors say where the first unresolved request and
  // dependency may be: everything before them is resolved in the parent's
  // selection, and selections only grow towards the children.
  bool step(int request_cursor, int dep_package, size_t dep_entry) {
    if (++solver_steps > step_limit) fail("dependency search limit exceeded");
    if (nselected > 0 && (!selection_consistent() || !conflict_free())) return false;
    int wanted = -1;
    while (request_cursor < nrequest && names[request_names[request_cursor]].position >= 0)
      request_cursor++;
    if (request_cursor < nrequest) {
      wanted = request_names[request_cursor];
    } else {
      while (dep_package < nselected && wanted < 0) {
        const Info &x = info(selected[dep_package]);
        if (dep_entry >= x.entries.size()) {
          dep_package++;
          dep_entry = 0;
        } else if (names[x.entries[dep_entry].target].position < 0) {
          wanted = x.entries[dep_entry].target;
        } else {
          dep_entry++;
        }
      }
      if (wanted < 0) return !has_cycle();
    }
    if (nselected == plan_capacity) fail("too many packages in plan");
    std::vector<Candidate> &list = candidates(wanted);
    bool tried = false;
    for (size_t c = 0; c < list.size(); c++) {
      Package *p = list[c].package;
      if (!constraints(p)) continue;
      if (list[c].ambiguous)
        fail("ambiguous repository for %s; adjust priorities", names[wanted].text.c_str());
      tried = true;
      push(p);
      if (step(request_cursor, dep_package, dep_entry)) return true;
      pop();
    }
    if (!tried && !causes.full())
      note_refused(wanted, request_cursor < nrequest ? -1 : dep_package, dep_entry);
    return false;
  }

  // Records why no candidate for `wanted` could join: the dependency that
  // asked for it (when `owner` is a selected position), then what refused
  // the candidates. Each candidate's test left behind what it failed on.
  [[gnu::cold, gnu::noinline]] void note_refused(int wanted, int owner, size_t entry) {
    if (owner >= 0) causes.note({Cause::needs, -1, selected[owner], static_cast<int>(entry)});
    refusal_noted.resize(names.size());
    if (refusal_noted[wanted]) return;
    refusal_noted[wanted] = 1;
    const std::vector<Candidate> &list = names[wanted].candidates;
    if (list.empty()) {
      auto found = offered.find(names[wanted].text);
      causes.note({found == offered.end() ? Cause::not_offered : Cause::unusable, wanted});
      return;
    }
    Why why{Cause::no_version, wanted};
    bool downgrade = false, held = false;
    for (const Candidate &c : list) {
      const Info &x = info(c.package);
      std::string text;
      if (!x.request_ok) {
        for (int r : requests_named(wanted)) {
          if (satisfies_parsed(x.version, parse_constraint(requests[r].constraint))) continue;
          // Only a hold asks for a version without naming it.
          if (!requests[r].is_explicit) {
            held = true;
            text.clear();
            break;
          }
          text = "=" + requests[r].constraint.substr(2);  // as the request was written
        }
        if (held) continue;
      } else if (x.passed < names[wanted].dependents.size()) {
        text = constraint_text(names[wanted].dependents[x.passed]);
      } else {
        downgrade = true;
        continue;
      }
      if (std::find(why.texts.begin(), why.texts.end(), text) == why.texts.end())
        why.texts.push_back(std::move(text));
    }
    if (!why.texts.empty()) causes.note(std::move(why));
    if (downgrade) causes.note({Cause::downgrade, wanted});
    if (held) causes.note({Cause::held, wanted});
  }

  // The constraint of a selected package's depends entry as written, without
  // the spaces before it.
  std::string constraint_text(const Entry *e) {
    for (int k = 0; k < nselected; k++) {
      const std::vector<Entry> &entries = info(selected[k]).entries;
      if (entries.empty() || e < entries.data() || e >= entries.data() + entries.size()) continue;
      std::string_view expression = selected[k]->depends[e - entries.data()];
      size_t space = expression.find(' ');
      if (space == std::string_view::npos) return std::string();
      expression.remove_prefix(space);
      return std::string(
          expression.substr(std::min(expression.find_first_not_of(' '), expression.size())));
    }
    return std::string();
  }

  // One line per recorded reason.
  void explain_causes() const {
    for (const Why &w : causes.list) {
      const char *name = w.name >= 0 ? names[w.name].text.c_str() : "";
      switch (w.kind) {
        case Cause::not_offered:
          explain("Package %s is not offered by any repository", name);
          break;
        case Cause::unusable:
          explain("No offered version of %s may be installed here (source, ABI or repository)",
                  name);
          break;
        case Cause::needs:
          explain("%s %s needs %s", w.package->name.c_str(), w.package->version.c_str(),
                  w.package->depends[w.entry].c_str());
          break;
        case Cause::no_version: {
          std::string all;
          for (const std::string &text : w.texts) all += (all.empty() ? "" : " and ") + text;
          explain("No version of %s satisfies %s", name, all.c_str());
          break;
        }
        case Cause::downgrade:
          explain("%s %s is installed and is downgraded only when named as %s=VERSION", name,
                  installed[find_installed(names[w.name].text)]->version.c_str(), name);
          break;
        case Cause::conflicts:
          explain("%s conflicts with %s", name, names[w.other].text.c_str());
          break;
        case Cause::cycle:
          explain("%s is part of a dependency cycle", name);
          break;
        case Cause::held:
          explain("%s is held at %s", name,
                  installed[find_installed(names[w.name].text)]->version.c_str());
          break;
      }
    }
  }
};

void add_request(std::string_view name, std::string constraint, int is_explicit, int upgrade) {
  if (requests.size() == static_cast<size_t>(nrequest)) requests.emplace_back();
  Request &r = requests[static_cast<size_t>(nrequest++)];
  r.name = name;
  r.constraint = std::move(constraint);
  r.is_explicit = is_explicit;
  r.upgrade = upgrade;
}

}  // namespace

bool is_protected(std::string_view name) {
  return std::find(std::begin(protected_names), std::end(protected_names), name) !=
         std::end(protected_names);
}

bool admissible(const Package &p) {
  if (p.is_installed) return true;
  const Repository &r = repos[p.repository];
  if (p.arch != "x86_64" || p.abi != "talvenix-x86_64-v1") return false;
  if (is_protected(p.name) && !r.official) return false;
  if (!r.prefix.empty() && !p.name.starts_with(r.prefix)) return false;
  int i = find_installed(p.name);
  if (i >= 0 && installed[i]->source != r.id) return false;
  if (p.kind == "kernel" && (p.name != "kernel" || !r.official)) return false;
  return true;
}

void clear_solver() {
  nrequest = nselected = nchosen = solver_steps = 0;
}

void solve(const std::vector<std::string> &names, int upgrade) {
  for (const std::string &arg : names) {
    if (nrequest == request_capacity) fail("too many requested packages");
    if (arg.size() > request_text_limit) fail("request too long");
    size_t eq = arg.find('=');
    std::string constraint;
    if (eq != std::string::npos) {
      std::string_view text = std::string_view(arg).substr(eq + 1);
      version_cmp(text, text);
      constraint = "= ";
      constraint.append(text);
    }
    std::string_view name = std::string_view(arg).substr(0, eq);
    if (!valid_name(name)) fail("invalid package request");
    add_request(name, std::move(constraint), 1, 1);
  }
  // What was asked for by name; the installed packages' names are unique.
  // The views are of the operands: the request table moves as it grows.
  std::unordered_set<std::string_view> asked;
  for (const std::string &arg : names) asked.insert(std::string_view(arg).substr(0, arg.find('=')));
  for (int i = 0; i < ninstalled; i++) {
    if (asked.count(installed[i]->name)) continue;
    if (nrequest == request_capacity) fail("too many installed packages");
    add_request(installed[i]->name, "", 0, names.empty() && upgrade == 1 ? 1 : 0);
  }
  // A held package is asked for at its installed version, so that whatever
  // needs another version of it stays as it is too.
  for (int i = 0; i < ninstalled; i++) {
    if (!is_held(installed[i]->name)) continue;
    if (nrequest == request_capacity) fail("too many installed packages");
    add_request(installed[i]->name, "= " + installed[i]->version, 0, 0);
  }

  Search search;
  for (int r = 0; r < nrequest; r++) search.add_request_name(r);
  // Every name the search can meet gets its id before it starts, so that the
  // per-name table never moves while references into it are held.
  for (int i = 0; i < ninstalled; i++) search.info(installed[i]);
  for (int k = 0; k < navailable; k++) search.info(available[k]);
  nselected = 0;
  solver_steps = 0;
  if (!search.step(0, 0, 0)) {
    search.explain_causes();
    fail("no dependency solution (missing package, incompatible constraints, source, ABI, "
         "conflict or cycle)");
  }

  nchosen = nselected;
  for (int k = 0; k < nchosen; k++) {
    Package *p = chosen[k] = selected[k];
    int i = find_installed(p->name);
    p->is_explicit = i >= 0 ? installed[i]->is_explicit : 0;
    auto named = search.ids.find(p->name);
    if (named != search.ids.end())
      for (int r : search.requests_named(named->second))
        if (requests[r].is_explicit) p->is_explicit = 1;
  }
}
