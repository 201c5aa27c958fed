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
#include "base/filenames.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "cli/commands.h"
#include "cli/confirm.h"
#include "pkg/installed_db.h"
#include "repo/repo_config.h"
#include "txn/engine.h"
#include "txn/history.h"
#include "txn/journal.h"

int yes = 0;
int dry_run = 0;

namespace {

constexpr size_t root_limit = 2000;

// State of one run that must keep its value across the unwind from fail().
struct DriverState {
  int lock = -1;  // descriptor of the held state lock, or -1
  bool recovery_attempted = false;
};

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

// The unfinished-transaction check of a locked run: only "recover" runs over
// one.
void refuse_unfinished_transaction() {
  struct stat st;
  if (lstat(path(txn_dir).c_str(), &st) == 0) fail("unfinished transaction: run quarn recover");
}

// The installed database and the cached repositories, read side by side:
// each is large on a full system, and neither depends on the other. A
// failure of the database is still the one reported first.
void load_state_and_repos() {
  std::vector<std::string> failures = parallel_checks(
      2, [](size_t i) { i == 0 ? load_state() : load_repos(0); }, 2);
  for (const std::string &failure : failures)
    if (!failure.empty()) fail("%s", failure.c_str());
}

// Fails with the message of the row's Operands when the operands do not fit.
void check_operands(const Command &command, const std::string &word,
                    const std::vector<std::string> &operands) {
  switch (command.operands) {
    case Operands::any:
      return;
    case Operands::none:
      if (!operands.empty()) fail("%s takes no package arguments", word.c_str());
      return;
    case Operands::removals:
      if (operands.empty()) fail("remove needs package names");
      return;
    case Operands::names:
    case Operands::installed_names:
      if (operands.empty()) fail("%s needs package names", word.c_str());
      break;
    case Operands::installed:
      break;
  }
  if (command.operands == Operands::names) return;
  for (const std::string &name : operands)
    if (find_installed(name) < 0)
      fail("%s package is not installed: %s", word.c_str(), name.c_str());
}

int run_command(const std::vector<std::string> &args, DriverState &state) {
  const std::string &word = args[0];
  std::vector<std::string> operands(args.begin() + 1, args.end());
  const Command *command = find_command(word);
  if (!command) {
    // An unrecognised word reads what a command that installs would read
    // before it is refused.
    load_state_and_repos();
    fail("unknown command: %s", word.c_str());
  }

  history_command = args;
  take_options(*command, operands);
  bool locking = command->lock == Lock::always || command->lock == Lock::recovery ||
                 (command->lock == Lock::unless_dry_run && !dry_run) ||
                 (command->lock == Lock::with_operands && !dry_run && !operands.empty());
  bool reads_repos = command->repos != Repos::none;
  if (locking) {
    take_lock(state);
    if (command->lock != Lock::recovery) refuse_unfinished_transaction();
  } else if (command->loads_database || reads_repos) {
    warn_unfinished_transaction();
  }
  bool side_by_side = command->loads_database && command->repos == Repos::cached;
  if (side_by_side)
    load_state_and_repos();
  else if (command->loads_database)
    load_state();
  check_operands(*command, word, operands);
  if (reads_repos && !side_by_side) load_repos(static_cast<int>(command->repos));

  if (command->lock == Lock::recovery) state.recovery_attempted = true;
  command->run(operands);
  if (command->transacts)
    transact({.dry_run = dry_run != 0,
              .download_only = option_given("--download-only"),
              .confirm = confirm_plan});
  return 0;
}

}  // namespace

int quarn_main(int argc, char **argv) {
  if (argc < 2) {
    print_usage();
    return 0;
  }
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
  if (args.empty()) {
    print_usage();
    return 0;
  }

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
    report_failure("write standard output: %s", strerror(errno));
    return 1;
  }
  // A signal that came after the last point that looks for one (during the
  // last operation, the commit, the clean-up, a rollback by `recover`, the
  // result line into a closed pipe): the command is finished, and ends as
  // that signal would have ended it.
  end_with_pending_signal();
  return status;
}
