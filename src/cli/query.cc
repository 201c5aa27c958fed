/*
 * Prints the listings from the shared tables `available`, `chosen`, `installed` and `repos`, which
 * must be filled before they are read. Where several repositories offer one name, a single entry
 * is shown: the higher priority wins, then the higher version, then the earlier place. Text lines
 * are printed as the loop runs, while JSON items gather in a JsonOutput that is written after the
 * loop. The loops therefore branch on `json` for each item and call print once at the end.
 */
#include "cli/query.h"

#include <stdio.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/escape.h"
#include "base/fail.h"
#include "cli/json_output.h"
#include "cli/marks.h"
#include "pkg/holds.h"
#include "pkg/installed_db.h"
#include "pkg/version.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"
#include "solver/solve.h"

namespace {

bool is_installed(const std::string &name) { return find_installed(name) >= 0; }

// The pointer belongs to the string in `repos`, so it must not outlive a change to that table. Use
// it for offered entries, whose `repository` is an index there.
const char *repo_id(const Package &p) { return repos[p.repository].id.c_str(); }

void list_available(bool not_installed) {
  load_repos(0);
  JsonOutput json("packages");
  // Worked out after load_repos, since the result has one flag for each entry of the table. Asking
  // catalog_best for each entry instead would walk the table again every time.
  std::vector<bool> best = catalog_best_entries();
  for (int k = 0; k < navailable; k++) {
    const Package &p = *available[k];
    bool installed_too = is_installed(p.name);
    if (not_installed && installed_too) continue;
    if (!best[static_cast<size_t>(k)]) continue;
    if (json) {
      json_package(json.w, p);
      continue;
    }
    printf("%s %s [%s]%s\n", p.name.c_str(), p.version.c_str(), repo_id(p),
           installed_too ? " (installed)" : "");
  }
  json.print();
}

// What the installed record of a package says: its version, why it is
// there, where it came from, and what it takes on disk.
void installed_line(const Package &p) {
  InstalledUsage usage = installed_usage(p);
  printf("  installed %s, %s, from %s, %d files, %llu bytes\n", p.version.c_str(),
         p.is_explicit ? "explicit" : "dependency", screen_text(p.source).c_str(), usage.files,
         static_cast<unsigned long long>(usage.bytes));
}

// "ls --upgradable": what an upgrade of everything would change, in the
// order of its plan.
void list_upgradable() {
  load_repos(0);
  load_holds();
  // No package is requested by name; the outcome is read from `chosen` below, so the tables have
  // to be loaded first.
  solve({}, 1);
  JsonOutput json("packages");
  for (int k = 0; k < nchosen; k++) {
    const Package &p = *chosen[k];
    // An installed record among the chosen means that package stays as it is.
    if (p.is_installed) continue;
    int o = find_installed(p.name);
    // A chosen package with no installed record is an addition, not an upgrade, and one equal to
    // its record changes nothing.
    if (o < 0 || package_same(*installed[o], p)) continue;
    if (json)
      json_package(json.w, p);
    else
      printf("%s %s -> %s\n", p.name.c_str(), installed[o]->version.c_str(), p.version.c_str());
  }
  json.print();
}

}  // namespace

std::string screen_text(std::string_view text) {
  // The terminal test runs once, at the first call, and its answer holds for the rest of the
  // process.
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return visible(text, terminal);
}

std::vector<bool> catalog_best_entries() {
  // One pass: each entry is compared with the best of its name so far, which
  // an entry later in the table replaces only when it is strictly better.
  std::unordered_map<std::string_view, int> best;
  // The keys are views of the names inside the packages, not copies, so the table must stay
  // unchanged while the map lives. Reserving room for every entry avoids rehashing.
  best.reserve(static_cast<size_t>(navailable));
  for (int k = 0; k < navailable; k++) {
    const Package &a = *available[k];
    // try_emplace inserts only for a new name; otherwise `at` points to the best index so far.
    auto [at, added] = best.try_emplace(a.name, k);
    if (added) continue;
    const Package &b = *available[at->second];
    int pa = repos[a.repository].priority, pb = repos[b.repository].priority;
    // With priority 10 version 1.0, priority 5 version 2.0 and priority 10 version 1.1 in that
    // order, the first survives the second despite its lower version, and the third then replaces
    // it.
    if (pa > pb || (pa == pb && version_cmp(a.version, b.version) > 0)) at->second = k;
  }
  std::vector<bool> result(static_cast<size_t>(navailable));
  for (const auto &[name, k] : best) result[static_cast<size_t>(k)] = true;
  return result;
}

// Gives the same answer as catalog_best_entries for one entry, at the cost of up to a full pass.
// Callers that look for one name compare it before calling this.
bool catalog_best(int k) {
  const Package &a = *available[k];
  for (int j = 0; j < navailable; j++) {
    if (j == k) continue;
    const Package &b = *available[j];
    if (b.name != a.name) continue;
    int pj = repos[b.repository].priority, pk = repos[a.repository].priority;
    if (pj > pk) return false;
    if (pj < pk) continue;
    int c = version_cmp(b.version, a.version);
    // On a full tie the earlier index wins: of equal entries 3 and 7, 7 is rejected when j is 3,
    // while 3 is kept when j is 7. So exactly one entry is shown for each name.
    if (c > 0 || (c == 0 && j < k)) return false;
  }
  return true;
}

void list_packages(const std::vector<std::string> &operands) {
  if (operands.size() > 1) fail("usage: quarn ls [-i|-u]");
  bool installed_only = false, not_installed = false;
  if (operands.size() == 1) {
    const std::string &selector = operands[0];
    if (selector == "--upgradable") {
      list_upgradable();
      return;
    }
    if (selector == "--held") {
      list_held();
      return;
    }
    installed_only = selector == "-i" || selector == "--installed";
    not_installed = selector == "-u" || selector == "--not-installed";
    // "--available" and "-a" leave both flags false, which gives the same listing as no operand.
    if (!installed_only && !not_installed && selector != "--available" && selector != "-a")
      fail("usage: quarn ls [-i|-u]");
  }
  if (!installed_only) {
    list_available(not_installed);
    return;
  }
  JsonOutput json("packages");
  for (int i = 0; i < ninstalled; i++) {
    const Package &p = *installed[i];
    if (json) {
      json_package(json.w, p);
      continue;
    }
    printf("%s %s %s%s\n", p.name.c_str(), p.version.c_str(), screen_text(p.source).c_str(),
           p.is_explicit ? "" : " (dependency)");
  }
  json.print();
}

void search(const std::vector<std::string> &operands) {
  if (operands.size() > 1) fail("%s needs one argument", "search");
  std::string text = operands.empty() ? "" : operands[0];
  JsonOutput json("packages");
  std::vector<bool> best = catalog_best_entries();
  for (int k = 0; k < navailable; k++) {
    const Package &p = *available[k];
    if (!best[static_cast<size_t>(k)]) continue;
    // An empty text is found in every string, so a search without an operand lists each best
    // entry. The match is by exact bytes, so case counts.
    if (p.name.find(text) == std::string::npos && p.description.find(text) == std::string::npos)
      continue;
    if (json)
      json_package(json.w, p);
    else
      printf("%s %s [%s] %s\n", p.name.c_str(), p.version.c_str(), repo_id(p),
             screen_text(p.description).c_str());
  }
  json.print();
}

void info(const std::vector<std::string> &operands) {
  if (operands.size() != 1) fail("%s needs one argument", "info");
  bool shown = false;
  // The member "package" is one value, not an array, so exactly one object may be written.
  // catalog_best lets through one entry for a name, and the installed record is written only when
  // no entry was.
  JsonOutput json("package", false);
  for (int k = 0; k < navailable; k++) {
    const Package &p = *available[k];
    if (p.name != operands[0] || !catalog_best(k)) continue;
    shown = true;
    if (json) {
      json_package(json.w, p);
      continue;
    }
    printf("%s %s [%s] %s\n", p.name.c_str(), p.version.c_str(), repo_id(p),
           screen_text(p.description).c_str());
    printf("  %s %s, %llu bytes, %s\n", screen_text(p.arch).c_str(), screen_text(p.abi).c_str(),
           static_cast<unsigned long long>(p.size), p.kind.c_str());
    for (int d = 0; d < p.ndepends; d++) printf("  requires %s\n", screen_text(p.depends[d]).c_str());
  }
  int o = find_installed(operands[0]);
  if (o >= 0) {
    const Package &p = *installed[o];
    // A package no repository offers any more is described from its record.
    if (!shown && json) {
      json_package(json.w, p);
    } else if (!shown) {
      printf("%s %s (installed) %s\n", p.name.c_str(), p.version.c_str(),
             screen_text(p.description).c_str());
      printf("  %s %s, %s\n", screen_text(p.arch).c_str(), screen_text(p.abi).c_str(),
             p.kind.c_str());
      for (int d = 0; d < p.ndepends; d++)
        printf("  requires %s\n", screen_text(p.depends[d]).c_str());
      printf("  not offered by any repository\n");
    }
    // The text form adds the record's line after either description; the JSON object already
    // carries those members.
    if (!json) installed_line(p);
    shown = true;
  }
  // Failing before print means that no partial JSON document reaches standard output.
  if (!shown) {
    explain("Package %s is not installed or offered by any repository", operands[0].c_str());
    fail("package not found");
  }
  json.print();
}

void repo_list(const std::vector<std::string> &operands) {
  if (operands.size() != 1 || operands[0] != "list") fail("usage: quarn repo list");
  JsonOutput json("repositories");
  for (int i = 0; i < nrepo; i++) {
    const Repository &r = repos[i];
    if (json) {
      json_repository(json.w, r);
      continue;
    }
    printf("%s %s key=%s priority=%d generation=%llu%s\n", r.id.c_str(), r.url.c_str(),
           r.key.c_str(), r.priority, static_cast<unsigned long long>(r.generation),
           r.official ? " official" : "");
  }
  // With "--json" an empty array says the same, so the sentence is left out to keep the output
  // valid JSON.
  if (nrepo == 0 && !json) printf("No repositories configured\n");
  json.print();
}
