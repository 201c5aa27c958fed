/*
 * Works out removals over the installed table. One function filters the named packages out into
 * `chosen` and then tests each remaining dependency against that set; the other marks what is
 * reachable from the packages that must stay and returns the unmarked rest. Both match a
 * dependency by name and version constraint.
 */
#include "solver/remove_plan.h"

#include <algorithm>

#include "base/fail.h"
#include "pkg/holds.h"
#include "pkg/installed_db.h"
#include "pkg/version.h"
#include "solver/solve.h"

void plan_remove(const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    if (is_protected(name)) fail("cannot remove protected package %s", name.c_str());
    if (find_installed(name) < 0) fail("package is not installed: %s", name.c_str());
  }
  nchosen = 0;
  for (int i = 0; i < ninstalled; i++)
    if (std::find(names.begin(), names.end(), installed[i]->name) == names.end())
      chosen[nchosen++] = installed[i];
  // Every package that stays is checked, so a dependency that was already
  // broken also blocks the removal.
  for (int k = 0; k < nchosen; k++) {
    const Package &p = *chosen[k];
    for (int d = 0; d < p.ndepends; d++) {
      Dependency dep = dependency(p.depends[d]);
      bool met = false;
      // Only staying packages can meet it: if A depends on B, removing B alone fails, while naming
      // both passes.
      for (int j = 0; j < nchosen && !met; j++)
        met = chosen[j]->name == dep.name && satisfies(chosen[j]->version, dep.constraint);
      if (!met) fail("%s requires %s", p.name.c_str(), p.depends[d].c_str());
    }
  }
}

std::vector<std::string> unneeded_dependencies() {
  std::vector<bool> needed(ninstalled, false);
  std::vector<int> todo;
  // The roots of the marking. Two leftover dependencies that need only each other are never
  // reached, so both are reported.
  for (int i = 0; i < ninstalled; i++)
    if (installed[i]->is_explicit || is_protected(installed[i]->name) ||
        is_held(installed[i]->name)) {
      needed[i] = true;
      todo.push_back(i);
    }
  while (!todo.empty()) {
    const Package &p = *installed[todo.back()];
    todo.pop_back();
    for (int d = 0; d < p.ndepends; d++) {
      Dependency dep = dependency(p.depends[d]);
      for (int j = 0; j < ninstalled; j++)
        if (!needed[j] && installed[j]->name == dep.name &&
            satisfies(installed[j]->version, dep.constraint)) {
          // Marked before it is queued, so each record is queued at most once and dependency
          // cycles end.
          needed[j] = true;
          todo.push_back(j);
        }
    }
  }
  std::vector<std::string> names;
  for (int i = 0; i < ninstalled; i++)
    if (!needed[i]) names.push_back(installed[i]->name);
  return names;
}
