/*
 * Changes holds and install reasons, lists the held packages, and refuses requests that a hold
 * forbids. The changing commands check all their operands first, then work through them while
 * collecting messages, then save, and print last. A failure on the way therefore leaves no line
 * claiming a change. Under `dry_run` the same path runs with other wording and without the save.
 */
#include "cli/marks.h"

#include "cli/json_output.h"

#include <stdio.h>

#include <algorithm>

#include "base/fail.h"
#include "cli/commands.h"
#include "cli/driver.h"
#include "cli/json_output.h"
#include "pkg/holds.h"
#include "pkg/installed_db.h"
#include "pkg/version.h"
#include "txn/engine.h"

namespace {

// The installed record of each name, in operand order; fails at the first
// name that is not installed.
std::vector<Package *> installed_records(const std::vector<std::string> &names) {
  // The pointers lead to the records in `installed` themselves, so mark's writes reach the table.
  // A name given twice yields the same pointer twice.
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

void hold(const std::vector<std::string> &operands) {
  load_holds();
  std::vector<Package *> records = installed_records(operands);
  // `names` is a working copy of `holds`; `lines` starts empty.
  std::vector<std::string> names = holds, lines;
  for (const Package *p : records) {
    // Searching the copy rather than `holds` also catches repeats: for "a a" the first is held and
    // the second is reported as already held.
    if (std::find(names.begin(), names.end(), p->name) != names.end()) {
      lines.push_back(p->name + " is already held");
      continue;
    }
    names.push_back(p->name);
    lines.push_back((dry_run ? "Would hold " : "Held ") + p->name + " at " + p->version);
  }
  // Names are only added here, so an equal size means nothing changed and the save is skipped.
  if (names.size() != holds.size() && !dry_run) save_holds(names);
  print_lines(lines);
}

void unhold(const std::vector<std::string> &operands) {
  load_holds();
  // Every name is checked before the first is released, so one bad operand stops the whole
  // command.
  for (const std::string &name : operands)
    if (!is_held(name)) fail("package %s is not held", name.c_str());
  std::vector<std::string> names = holds, lines;
  for (const std::string &name : operands) {
    auto at = std::find(names.begin(), names.end(), name);
    // For "a a" both pass the check above, but the first pass erases the name and the second ends
    // here.
    if (at == names.end()) {
      lines.push_back(name + " is already released");
      continue;
    }
    names.erase(at);
    lines.push_back((dry_run ? "Would release hold on " : "Released hold on ") + name);
  }
  if (!dry_run) save_holds(names);
  print_lines(lines);
}

void mark(const std::vector<std::string> &operands) {
  bool to_explicit = option_given("--explicit");
  // Equal answers mean both options or neither were given, and both cases are refused.
  if (to_explicit == option_given("--dependency"))
    fail("mark needs one of --explicit and --dependency");
  std::vector<Package *> records = installed_records(operands);
  const char *reason = to_explicit ? "explicitly installed" : "installed as a dependency";
  std::vector<std::string> lines;
  bool changed = false;
  for (Package *p : records) {
    // The flag is compared as a truth value. A repeated operand lands here the second time, since
    // its record was already changed below.
    if ((p->is_explicit != 0) == to_explicit) {
      lines.push_back(p->name + " is already " + reason);
      continue;
    }
    // This changes the record in memory even in a dry run; only the transaction is left out.
    p->is_explicit = to_explicit;
    changed = true;
    lines.push_back((dry_run ? "Would mark " : "Marked ") + p->name + " as " + reason);
  }
  if (changed && !dry_run) transact_database();
  print_lines(lines);
}

void list_held() {
  load_holds();
  JsonOutput json("packages");
  for (const std::string &name : holds) {
    int i = find_installed(name);
    if (json) {
      if (i >= 0) {
        json_package(json.w, *installed[i]);
        continue;
      }
      // A held name nothing installs (the file was edited by hand): the
      // members of a package object, every one but the name unknown.
      json.w.begin_object().key("name").string(name);
      // These keys, with the ones around them, repeat those of json_package in the same order. A
      // key added there belongs here too, or held entries would differ in shape.
      for (const char *key : {"version", "repository", "installed", "available", "reason",
                              "source", "description", "kind", "arch", "abi"})
        json.w.key(key).null();
      json.w.key("depends").begin_array().end_array();
      for (const char *key : {"size", "files", "installed_size"}) json.w.key(key).null();
      json.w.end_object();
      continue;
    }
    if (i >= 0)
      printf("%s %s\n", name.c_str(), installed[i]->version.c_str());
    else
      printf("%s (not installed)\n", name.c_str());
  }
  json.print();
}

void refuse_held_versions(const std::vector<std::string> &requests) {
  load_holds();
  for (const std::string &request : requests) {
    // "foo=1.2" splits at the first "=" into name "foo" and version "1.2"; a request without "="
    // is not judged here.
    size_t eq = request.find('=');
    if (eq == std::string::npos) continue;
    std::string name = request.substr(0, eq);
    int i = find_installed(name);
    // A held name that is not installed passes, and so does a request for the installed version,
    // such as a reinstall.
    if (is_held(name) && i >= 0 && version_cmp(request.substr(eq + 1), installed[i]->version) != 0)
      fail("package %s is held", name.c_str());
  }
}

void refuse_held_removals(const std::vector<std::string> &names) {
  load_holds();
  // The name alone decides; whether the package is installed is not asked here.
  for (const std::string &name : names)
    if (is_held(name)) fail("package %s is held", name.c_str());
}
