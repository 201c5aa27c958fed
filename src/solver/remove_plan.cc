#include "solver/remove_plan.h"

#include <algorithm>

#include "base/fail.h"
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
      for (int j = 0; j < nchosen && !met; j++)
        met = chosen[j]->name == dep.name && satisfies(chosen[j]->version, dep.constraint);
      if (!met) fail("%s requires %s", p.name.c_str(), p.depends[d].c_str());
    }
  }
}
