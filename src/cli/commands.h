// The command table: every command word quarn accepts, and for each what the
// driver prepares before the command runs, what it checks of the operands and
// which function then does the work. The driver dispatches from this table
// and the usage text is built from it; the bash completion
// (completion/quarn.bash) offers the same words, as commands_test.cc checks.
//
// What the driver does for a row, in this order (a failure stops there):
//   1. with the lock: the privilege check, the state directory and the lock,
//      then the refusal of an unfinished transaction; a command that reads
//      state without the lock warns of one instead
//   2. the installed database, and beside it the cached repositories
//   3. the operand checks of the row
//   4. the repositories, when step 2 did not read them
//   5. the handler; for a row that transacts, then transact()
// A word that is in no row reads the installed database and the cached
// repositories, as "install" does, and is then refused with "unknown
// command: <word>".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// When a command takes the state lock.
enum class Lock {
  never,           // the command only reads
  unless_dry_run,  // unless "--dry-run" is given: the command may change the system
  always,          // also with "--dry-run"
  // As unless_dry_run when operands are given (a word such as "keep" that
  // changes the system); without operands the command only reads.
  with_operands,
  // Also with "--dry-run", but without refusing an unfinished transaction,
  // which it is there to finish; the command is the run's one recovery, so
  // a failure inside it is not followed by another.
  recovery,
};

// Which repository data the command needs. Each value but `none` is the mode
// that load_repos() is called with.
enum class Repos {
  none = 2,          // none, or the handler loads what it needs itself
  cached = 0,        // the verified cached indexes, into `available`
  refresh = 1,       // download and verify every index first
  generations = -1,  // the configuration and the recorded generations only
};

// What the driver requires of the operands before the handler runs; <word> is
// the command word as typed.
enum class Operands {
  any,              // any number: ignored, or checked by the handler
  none,             // none: "<word> takes no package arguments"
  names,            // one or more: "<word> needs package names"
  removals,         // one or more: "remove needs package names", whichever word was typed
  installed,        // none, or installed package names: the first operand that is not
                    // fails with "<word> package is not installed: <operand>"
  installed_names,  // one or more ("names"), each an installed package ("installed")
};

// Where a command stands in the usage text.
struct Synopsis {
  std::string_view text;  // the command and its operands; empty: not shown
  int line = 0;           // the line of the list, from 1
  int column = 0;         // the column the text starts at, from 0
};

struct Command {
  // The command's name, then its aliases (matched exactly, case-sensitively);
  // unused places are empty.
  std::array<std::string_view, 5> words;
  Lock lock;
  bool loads_database;  // load_state() before the command runs
  Repos repos;
  Operands operands;
  // Does the command's work once it is prepared and its operands checked.
  void (*run)(const std::vector<std::string> &operands);
  // The handler leaves a plan in `chosen`, which transact() carries out.
  bool transacts;
  Synopsis usage;
  // Options of this command besides the global ones, taken from anywhere
  // after the command word and kept out of the operands; a name ending in
  // "=" ("--last=") takes the argument after it as its value.
  std::array<std::string_view, 4> options{};
  // For a command the usage list does not show: its synopsis and what it
  // does, one line after the options line. Empty: no such line.
  std::string_view more_usage{};
  std::string_view purpose{};
};

// Whether the running command was given its option `name` ("--json").
bool option_given(std::string_view name);
// The value given to the running command's option `name` (without its "="),
// or nullptr when it was not given.
const std::string *option_value(std::string_view name);
// Takes the options of `command` out of `operands` into what the two above
// answer. Fails with "option %s needs a value" when one that takes a value
// comes last.
void take_options(const Command &command, std::vector<std::string> &operands);

// Every command, in the order the completion offers them; the rows with a
// synopsis come in the usage text's reading order.
extern const Command commands[];
extern const int ncommand;

// The row one of whose words is `word`, or nullptr.
const Command *find_command(std::string_view word);

// Writes the usage text to standard output: the commands that have a
// synopsis, then the options, then a line for each other command.
void print_usage();
