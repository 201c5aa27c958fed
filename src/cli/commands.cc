/*
 * Holds the table of quarn's commands, the handlers behind some of its rows and the lookups that
 * work on it. Each row ties the words of a command to its lock, the database and repositories it
 * wants, its operand kind, handler, options and usage text. find_command turns a word into a row,
 * and take_options then moves that row's options out of the operands into given_options, where
 * handlers read them through option_given and option_value; it therefore has to run before the
 * handler.
 */
#include "cli/commands.h"

#include <stdint.h>
#include <stdio.h>

#include <map>

#include "base/fail.h"
#include "base/interrupt.h"
#include "base/program_version.h"
#include "cli/clean.h"
#include "cli/companions.h"
#include "cli/marks.h"
#include "cli/ownership.h"
#include "cli/query.h"
#include "cli/verify.h"
#include "pkg/holds.h"
#include "pkg/installed_db.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"
#include "solver/remove_plan.h"
#include "solver/solve.h"
#include "txn/engine.h"
#include "txn/history.h"
#include "txn/journal.h"

namespace {

void run_help(const std::vector<std::string> &) {
  print_usage();
}

void run_version(const std::vector<std::string> &) {
  printf("quarn %s\n", program_version);
}

// The table row asks for the refresh with Repos::refresh, so the handler only has to refuse when
// there are no repositories.
void run_update(const std::vector<std::string> &) {
  if (nrepo == 0) fail("no repositories configured; see quarn repo list");
}

void run_recover(const std::vector<std::string> &) {
  // A rollback that has begun is finished, whatever signal comes.
  defer_interrupts();
  recover();
}

// refuse_held_versions runs before solve, so held packages are dealt with before planning starts.
// Of the handlers defined here this one alone sets commit_reasons.
void run_install(const std::vector<std::string> &operands) {
  refuse_held_versions(operands);
  commit_reasons = 1;
  solve(operands, 0);
}

void run_upgrade(const std::vector<std::string> &operands) {
  refuse_held_versions(operands);
  solve(operands, 1);
}

// "reinstall": each named package is installed again from the repository it
// came from. A chosen record that is still the installed one is swapped for
// the repository record of the same version from the package's source.
void substitute_reinstall(const std::vector<std::string> &names) {
  int planned = nchosen, offered = navailable;
  for (const std::string &name : names) {
    for (int k = 0; k < planned; k++) {
      Package *p = chosen[k];
      if (p->name != name) continue;
      if (p->is_installed) {
        Package *found = nullptr;
        for (int j = 0; j < offered; j++) {
          Package *a = available[j];
          if (a->name != p->name || a->version != p->version || a->source != p->source)
            continue;
          // The comparison is strict, so of equal priorities the earlier record stays: 10, 20, 20
          // selects the second.
          if (!found || repos[a->repository].priority > repos[found->repository].priority)
            found = a;
        }
        if (!found) fail("no repository archive for %s %s", p->name.c_str(), p->version.c_str());
        // The repository's record takes over the installed one's is_explicit, or that setting
        // would be lost with the swap.
        found->is_explicit = p->is_explicit;
        chosen[k] = p = found;
      }
      p->reinstall = 1;
    }
  }
}

void run_reinstall(const std::vector<std::string> &operands) {
  refuse_held_versions(operands);
  // substitute_reinstall edits the chosen table, so it has to follow solve.
  solve(operands, 1);
  substitute_reinstall(operands);
}

void run_remove(const std::vector<std::string> &operands) {
  refuse_held_removals(operands);
  plan_remove(operands);
}

// A held package that nothing needs stays, and with it what it needs.
void run_autoremove(const std::vector<std::string> &) {
  load_holds();
  plan_remove(unneeded_dependencies());
}

// "history [--last N] [--json]".
void run_history(const std::vector<std::string> &) {
  // Stays 0 when --last is absent; an accepted value is at least 1, so print_history can tell the
  // two apart.
  int64_t last = 0;
  if (const std::string *value = option_value("--last")) {
    bool whole = !value->empty();
    for (char c : *value) {
      whole = whole && c >= '0' && c <= '9';
      // More records than any history holds: all of them.
      if (whole) last = last > INT64_MAX / 10 - 1 ? INT64_MAX / 10 : last * 10 + (c - '0');
    }
    if (!whole || last < 1) fail("--last needs a whole number of at least 1: %s", value->c_str());
  }
  print_history(last, option_given("--json"));
}

}  // namespace

// "search" and "repo" show only what the repositories offer: the installed
// database is not read for them. "ls" reads the repositories itself, for the
// selectors that show them.
// clang-format off
const Command commands[] = {
  // words                            lock                  database repositories        operands                   handler         transacts usage
  {{"update"},                        Lock::always,         true,    Repos::refresh,     Operands::none,            run_update,     false,    {"update", 1, 2}},
  {{"search"},                        Lock::never,          false,   Repos::cached,      Operands::any,             search,         false,    {"search [TEXT]", 1, 12}, {"--json"}},
  {{"info"},                          Lock::never,          true,    Repos::cached,      Operands::any,             info,           false,    {"info NAME", 1, 27}, {"--json"}},
  {{"ls", "l", "list"},               Lock::never,          true,    Repos::none,        Operands::any,             list_packages,  false,    {"ls [-i|-u]", 1, 40}, {"--json"}},
  {{"install", "a", "add", "i"},      Lock::unless_dry_run, true,    Repos::cached,      Operands::names,           run_install,    true,     {"install", 2, 2}, {"--download-only"}},
  {{"reinstall"},                     Lock::unless_dry_run, true,    Repos::cached,      Operands::installed_names, run_reinstall,  true,     {"reinstall", 2, 12}, {"--download-only"}},
  {{"upgrade"},                       Lock::unless_dry_run, true,    Repos::cached,      Operands::installed,       run_upgrade,    true,     {"upgrade", 2, 26}, {"--download-only"}},
  {{"remove", "r", "del", "rm", "d"}, Lock::unless_dry_run, true,    Repos::none,        Operands::removals,        run_remove,     true,     {"remove", 2, 39}},
  {{"autoremove"},                    Lock::unless_dry_run, true,    Repos::none,        Operands::none,            run_autoremove, true,     {}, {}, "autoremove", "remove dependencies nothing needs any more"},
  {{"verify"},                        Lock::never,          true,    Repos::none,        Operands::any,             verify,         false,    {"verify", 2, 49}, {"--json", "--ignore-config"}},
  {{"recover"},                       Lock::recovery,       false,   Repos::none,        Operands::any,             run_recover,    false,    {"recover", 3, 2}},
  {{"repo"},                          Lock::never,          false,   Repos::generations, Operands::any,             repo_list,      false,    {"repo list", 3, 12}, {"--json"}},
  {{"owner"},                         Lock::never,          true,    Repos::none,        Operands::any,             owner,          false,    {}, {"--json"}, "owner PATH...", "the package that installed each file"},
  {{"files"},                         Lock::never,          true,    Repos::none,        Operands::any,             list_files,     false,    {}, {"--json"}, "files NAME...", "the files a package installed"},
  {{"history"},                       Lock::never,          false,   Repos::none,        Operands::none,            run_history,    false,    {}, {"--last=", "--json"}, "history [--last N]", "what each transaction changed, and when"},
  {{"version", "--version"},          Lock::never,          false,   Repos::none,        Operands::any,             run_version,    false,    {}, {}, "version", "the version of quarn"},
  {{"hold"},                          Lock::unless_dry_run, true,    Repos::none,        Operands::names,           hold,           false,    {}, {}, "hold NAME...", "keep packages at their installed version"},
  {{"unhold"},                        Lock::unless_dry_run, true,    Repos::none,        Operands::names,           unhold,         false,    {}, {}, "unhold NAME...", "let held packages change again"},
  {{"mark"},                          Lock::unless_dry_run, true,    Repos::none,        Operands::names,           mark,           false,    {}, {"--explicit", "--dependency"}, "mark NAME...", "record why packages are installed (--explicit or --dependency)"},
  {{"config"},                        Lock::with_operands,  true,    Repos::none,        Operands::any,             config_command, false,    {}, {}, "config [keep|take]", "list or settle new versions of edited config files"},
  {{"clean"},                         Lock::unless_dry_run, false,   Repos::cached,      Operands::none,            clean,          false,    {}, {}, "clean", "remove cached archives and snapshots nothing names"},
  {{"help", "h", "?", "--help", "-h"}, Lock::never,         false,   Repos::none,        Operands::any,             run_help,       false,    {}},
};
// clang-format on
const int ncommand = sizeof commands / sizeof commands[0];

namespace {

// The options of the running command, by name ("--last" for "--last=").
std::map<std::string, std::string, std::less<>> given_options;

}  // namespace

bool option_given(std::string_view name) {
  return given_options.find(name) != given_options.end();
}

// Null means the option was not given; one that takes no value gives a pointer to an empty string.
// The pointer goes into given_options and lasts until take_options clears it.
const std::string *option_value(std::string_view name) {
  auto found = given_options.find(name);
  return found == given_options.end() ? nullptr : &found->second;
}

// Options are matched as whole words wherever they stand among the operands. Words that match no
// option of the command stay in operands, in their order.
void take_options(const Command &command, std::vector<std::string> &operands) {
  given_options.clear();
  std::vector<std::string> rest;
  for (size_t i = 0; i < operands.size(); i++) {
    std::string_view arg = operands[i];
    bool taken = false;
    for (std::string_view option : command.options) {
      // An empty option slot would otherwise match an empty operand.
      if (option.empty()) continue;
      bool valued = option.ends_with('=');
      // Only this view loses its '='; the table keeps it. The entry --last= thus matches the word
      // --last.
      if (valued) option.remove_suffix(1);
      if (arg != option) continue;
      std::string value;
      if (valued) {
        if (i + 1 >= operands.size()) fail("option %s needs a value", operands[i].c_str());
        // The next word is the value whatever it looks like: --last --json takes --json as the
        // value. Advancing i keeps it out of the operands.
        value = operands[++i];
      }
      // A repeated option keeps its last value.
      given_options[std::string(option)] = value;
      taken = true;
      break;
    }
    if (!taken) rest.push_back(operands[i]);
  }
  operands.swap(rest);
}

const Command *find_command(std::string_view word) {
  // Aliases share a row, so l and list give the same pointer; it points into the static table and
  // needs no freeing. Empty words are passed over, so an empty argument finds nothing.
  for (const Command &command : commands)
    for (std::string_view w : command.words)
      if (!w.empty() && w == word) return &command;
  return nullptr;
}

void print_usage() {
  std::string text = "quarn <command> [packages]\n";
  std::string line;
  int at = 1;
  for (const Command &command : commands) {
    const Synopsis &usage = command.usage;
    if (usage.text.empty()) continue;
    // Rows must stand in the table in order of their usage line, because a change of line ends the
    // one being built and nothing can be added to it later.
    if (usage.line != at) {
      text += line + "\n";
      line.clear();
      at = usage.line;
    }
    // Columns count from 0 and must not lie left of the text already there, or the subtraction
    // would wrap around. After update at column 2 the line has 8 characters, so search at 12 gets
    // 4 spaces.
    line.append(static_cast<size_t>(usage.column) - line.size(), ' ');
    line += usage.text;
  }
  text += line + "\n";
  text += "Options: --yes, --dry-run\n";
  // Rows with neither usage nor more_usage, such as help, appear in neither part.
  for (const Command &command : commands) {
    if (command.more_usage.empty()) continue;
    std::string more = "  " + std::string(command.more_usage);
    // Purposes line up at column 24, with at least one space after a longer text: hold NAME...
    // takes 14 with its indent and gets 10.
    more.append(more.size() < 24 ? 24 - more.size() : 1, ' ');
    text += more + std::string(command.purpose) + "\n";
  }
  fputs(text.c_str(), stdout);
}
