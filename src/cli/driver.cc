#include "cli/driver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/program_version.h"
#include "cli/ownership.h"
#include "cli/query.h"
#include "cli/verify.h"
#include "pkg/installed_db.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"
#include "solver/remove_plan.h"
#include "solver/solve.h"
#include "txn/engine.h"
#include "txn/journal.h"

int yes = 0;
int dry_run = 0;

namespace {

constexpr char usage_text[] =
    "quarn <command> [packages]\n"
    "  update    search [TEXT]  info NAME    ls [-i|-u]\n"
    "  install   reinstall     upgrade      remove    verify\n"
    "  recover   repo list\n"
    "Options: --yes, --dry-run\n";

constexpr size_t root_limit = 2000;

constexpr char state_dir[] = "var/lib/quarn";
constexpr char lock_file[] = "var/lib/quarn/lock";

int print_usage() {
  fputs(usage_text, stdout);
  return 0;
}

bool is_one_of(const std::string &word, std::initializer_list<const char *> words) {
  for (const char *w : words)
    if (word == w) return true;
  return false;
}

// State of one run that must keep its value across the unwind from fail().
struct DriverState {
  int lock = -1;  // descriptor of the held state lock, or -1
  bool recovery_attempted = false;
};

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
          if (a->name != p->name || a->version != p->version || repos[a->repository].id != p->url)
            continue;
          if (!found || repos[a->repository].priority > repos[found->repository].priority)
            found = a;
        }
        if (!found) fail("no repository archive for %s %s", p->name.c_str(), p->version.c_str());
        found->is_explicit = p->is_explicit;
        chosen[k] = p = found;
      }
      p->reinstall = 1;
    }
  }
}

// A command that changes nothing still says when the system is in the middle
// of a transaction: what it shows may be half of it.
void warn_unfinished_transaction() {
  struct stat st;
  if (lstat(path(txn_dir).c_str(), &st) == 0)
    fputs("Warning: interrupted transaction pending; run quarn recover\n", stderr);
}

// Privileges, state directory, lock. Leaves the descriptor in state.lock.
void take_lock(DriverState &state) {
  if (geteuid() != 0 && root.empty()) fail("administrative privileges required");
  // What the command records below the state directory must not vanish
  // with a directory entry that a power cut could lose.
  make_durable_directories(path(state_dir));
  int fd = open(path(lock_file).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("quarn lock is unavailable");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    fail("another quarn operation is running or lock is unavailable");
  }
  state.lock = fd;
}

int run_command(const std::vector<std::string> &args, DriverState &state) {
  const std::string &word = args[0];
  std::vector<std::string> operands(args.begin() + 1, args.end());

  if (is_one_of(word, {"h", "?", "help", "--help"})) return print_usage();
  if (is_one_of(word, {"version", "--version"})) {
    printf("quarn %s\n", program_version);
    return 0;
  }

  bool install = is_one_of(word, {"install", "a", "add", "i"});
  bool remove = is_one_of(word, {"remove", "r", "del", "rm", "d"});
  bool autoremove = word == "autoremove";
  bool upgrade = word == "upgrade";
  bool reinstall = word == "reinstall";
  bool update = word == "update";
  bool recover_word = word == "recover";

  bool locking = update || recover_word ||
                 ((install || remove || autoremove || upgrade || reinstall) && !dry_run);
  if (locking) {
    take_lock(state);
    if (recover_word) {
      state.recovery_attempted = true;
      // A rollback that has begun is finished, whatever signal comes.
      defer_interrupts();
      recover();
      return 0;
    }
    struct stat st;
    if (lstat(path(txn_dir).c_str(), &st) == 0) fail("unfinished transaction: run quarn recover");
  }
  bool read_only =
      !locking && is_one_of(word, {"l",          "ls",      "list",     "verify",  "repo", "search",
                                   "info",       "owner",   "files",    "install", "a",    "add",
                                   "i",          "remove",  "r",        "del",     "rm",   "d",
                                   "autoremove", "upgrade", "reinstall"});
  if (read_only) warn_unfinished_transaction();
  // Searching and listing repositories show only what the repositories
  // offer: the installed database is not read for them. The commands that
  // go on to read the repositories read both side by side: each is large on
  // a full system, and neither depends on the other. A failure of the
  // database is still the one reported first.
  bool repositories_next =
      !update && !remove && !autoremove &&
      !is_one_of(word, {"l", "ls", "list", "verify", "owner", "files", "search", "repo"});
  if (repositories_next) {
    std::vector<std::string> failures = parallel_checks(
        2, [](size_t i) { i == 0 ? load_state() : load_repos(0); }, 2);
    for (const std::string &failure : failures)
      if (!failure.empty()) fail("%s", failure.c_str());
  } else if (!is_one_of(word, {"search", "repo"})) {
    load_state();
  }
  if (update) {
    if (!operands.empty()) fail("update takes no package arguments");
    load_repos(1);
    if (nrepo == 0) fail("no repositories configured; see quarn repo list");
    return 0;
  }

  if (is_one_of(word, {"l", "ls", "list"})) {
    list_packages(operands);
    return 0;
  }
  if (word == "verify") {
    verify(operands);
    return 0;
  }
  if (word == "owner") {
    owner(operands);
    return 0;
  }
  if (word == "files") {
    list_files(operands);
    return 0;
  }
  if (remove) {
    if (operands.empty()) fail("remove needs package names");
    plan_remove(operands);
    transact();
    return 0;
  }
  if (autoremove) {
    if (!operands.empty()) fail("autoremove takes no package arguments");
    plan_remove(unneeded_dependencies());
    transact();
    return 0;
  }
  if (!repositories_next) load_repos(word == "repo" ? -1 : 0);
  if (is_one_of(word, {"repo", "search", "info"})) {
    list_query(word, operands);
    return 0;
  }
  if (!install && !upgrade && !reinstall) fail("unknown command: %s", word.c_str());
  if ((install || reinstall) && operands.empty()) fail("%s needs package names", word.c_str());
  if (upgrade || reinstall)
    for (const std::string &name : operands)
      if (find_installed(name) < 0)
        fail("%s package is not installed: %s", word.c_str(), name.c_str());
  solve(operands, upgrade || reinstall ? 1 : 0);
  if (reinstall) substitute_reinstall(operands);
  transact();
  return 0;
}

}  // namespace

int quarn_main(int argc, char **argv) {
  if (argc < 2) return print_usage();
  std::vector<std::string> args;
  args.reserve(argc);
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--root") {
      if (i + 1 >= argc) return 2;
      std::string_view value = argv[i + 1];
      if (value.empty() || value.front() != '/' || value.size() > root_limit) return 2;
      root = value;
      i++;
    } else if (arg == "--yes") {
      yes = 1;
    } else if (arg == "--dry-run") {
      dry_run = 1;
    } else {
      args.emplace_back(arg);
    }
  }
  if (args.empty()) return print_usage();

  install_interrupt_handlers();
  DriverState state;
  int status;
  try {
    status = run_command(args, state);
  } catch (const Failure &) {
    if (state.lock >= 0 && !state.recovery_attempted && transaction_started) {
      state.recovery_attempted = true;
      try {
        recover(!commit_begun);
      } catch (const Failure &) {
        // Its message is printed; recovery is not attempted a second time.
      }
    }
    if (state.lock >= 0) close(state.lock);
    // Cleaned up after an interruption: end as the signal would have.
    end_with_pending_signal();
    return 1;
  }
  // A listing that could not be written out is a failure, not a success. A
  // transaction that has committed is a success whatever became of its result
  // lines: the system is as the command asked.
  if ((fflush(stdout) != 0 || ferror(stdout)) && !commit_begun) {
    try {
      fail("write standard output: %s", strerror(errno));
    } catch (const Failure &) {
    }
    return 1;
  }
  // A signal that came after the last point that looks for one (during the
  // last operation, the commit, the clean-up, a rollback by `recover`, the
  // result line into a closed pipe): the command is finished, and ends as
  // that signal would have ended it.
  end_with_pending_signal();
  return status;
}
