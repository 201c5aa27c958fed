#include "cli/marks.h"

#include <stdio.h>

#include "base/fail.h"
#include "cli/commands.h"
#include "cli/driver.h"
#include "pkg/installed_db.h"
#include "txn/engine.h"

namespace {

// The installed record of each name, in operand order; fails at the first
// name that is not installed.
std::vector<Package *> installed_records(const std::vector<std::string> &names) {
  std::vector<Package *> records;
  for (const std::string &name : names) {
    int i = find_installed(name);
    if (i < 0) fail("package %s is not installed", name.c_str());
    records.push_back(installed[i]);
  }
  return records;
}

void print_lines(const std::vector<std::string> &lines) {
  for (const std::string &line : lines) printf("%s\n", line.c_str());
}

}  // namespace

void mark(const std::vector<std::string> &operands) {
  bool to_explicit = option_given("--explicit");
  if (to_explicit == option_given("--dependency"))
    fail("mark needs one of --explicit and --dependency");
  std::vector<Package *> records = installed_records(operands);
  const char *reason = to_explicit ? "explicitly installed" : "installed as a dependency";
  std::vector<std::string> lines;
  bool changed = false;
  for (Package *p : records) {
    if ((p->is_explicit != 0) == to_explicit) {
      lines.push_back(p->name + " is already " + reason);
      continue;
    }
    p->is_explicit = to_explicit;
    changed = true;
    lines.push_back((dry_run ? "Would mark " : "Marked ") + p->name + " as " + reason);
  }
  if (changed && !dry_run) transact_database();
  print_lines(lines);
}
