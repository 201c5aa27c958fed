// The bash completion against the command table: the completion script is
// sourced into bash and its completion function asked, as bash would ask it,
// so that a word added to the table but not to completion/quarn.bash (or the
// other way round) fails here.
#include "cli/commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using base_test::put_file;
using base_test::TempDir;

// Sources the script named by its first argument, sets up the completion of
// the last of the remaining arguments and prints one "reply WORD" line per
// word offered; anything else it prints is a fault of the script.
constexpr char completion_driver[] = R"(
exec 2>&1
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_quarn
printf 'reply %s\n' "${COMPREPLY[@]}"
)";

// What the bash completion offers for the last of `words` (words[0] is the
// program), run in `directory`.
std::set<std::string> complete(const std::vector<std::string> &words,
                               const std::string &directory) {
  std::vector<std::string> argv = {
      "bash", "--norc", "--noprofile", "-c", completion_driver, "driver", QUARN_COMPLETION_SCRIPT};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char *> pointers;
  for (std::string &arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (chdir(directory.c_str()) == 0) execvp("bash", pointers.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "bash with " << QUARN_COMPLETION_SCRIPT << " ended with status " << status << ":\n"
      << output;

  std::set<std::string> offered;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.rfind("reply ", 0) != 0) {
      ADD_FAILURE() << "the completion printed: " << line;
      continue;
    }
    if (line.size() > 6) offered.insert(line.substr(6));
  }
  return offered;
}

std::string shown(const std::set<std::string> &words) {
  std::string text;
  for (const std::string &word : words) text += " " + word;
  return text.empty() ? " (nothing)" : text;
}

TEST(CommandTable, CompletionOffersTheCommandWords) {
  TempDir directory;
  std::set<std::string> names, dashed = {"--root", "--yes", "--dry-run"};
  for (int i = 0; i < ncommand; i++) {
    names.insert(std::string(commands[i].words[0]));
    for (std::string_view word : commands[i].words)
      if (word.starts_with("-")) dashed.insert(std::string(word));
  }
  // Each command by its name; the words that look like options among the
  // options.
  EXPECT_EQ(shown(complete({"quarn", ""}, directory.path())), shown(names));
  EXPECT_EQ(shown(complete({"quarn", "-"}, directory.path())), shown(dashed));
}

TEST(CommandTable, CompletionTakesEveryAliasForItsCommand) {
  // A root with one installed package and a stand-in quarn whose "ls"
  // offers another, so that each kind of operand completes to something of
  // its own: installed names, offered names, file names (of the working
  // directory), the "ls" selectors and "list".
  TempDir directory;
  std::string root = directory / "root";
  for (const char *made : {"root", "root/var", "root/var/lib", "root/var/lib/quarn"})
    ASSERT_EQ(mkdir((directory / made).c_str(), 0755), 0);
  put_file(root + "/var/lib/quarn/installed.json",
           R"({"format":1,"packages":[{"source":"main","explicit":true,)"
           R"("manifest":{"name":"hello"}}]})");
  std::string program = directory / "stand-in";
  put_file(program, "#!/bin/sh\necho 'alpha 1.0.0-r1 [main]'\n", 0755);

  std::set<std::set<std::string>> kinds;
  for (int i = 0; i < ncommand; i++) {
    const Command &command = commands[i];
    for (const char *typed : {"", "-"}) {
      std::string name(command.words[0]);
      std::set<std::string> expected =
          complete({program, "--root", root, name, typed}, directory.path());
      kinds.insert(expected);
      for (size_t k = 1; k < command.words.size() && !command.words[k].empty(); k++) {
        std::string alias(command.words[k]);
        EXPECT_EQ(shown(complete({program, "--root", root, alias, typed}, directory.path())),
                  shown(expected))
            << "\"" << alias << "\" completes \"" << typed << "\" unlike \"" << name << "\"";
      }
    }
  }
  // The fixture tells the kinds of operand apart, so an alias that the
  // completion does not know cannot complete like its command by chance.
  for (std::set<std::string> kind : std::initializer_list<std::set<std::string>>{
           {"hello"}, {"alpha"}, {"list"}, {"root", "stand-in"}})
    EXPECT_TRUE(kinds.count(kind)) << "no command completes to" << shown(kind);
}

TEST(CommandTable, CompletionOffersTheOptionsOfEachCommand) {
  // Each option of a row after its command word, also after another option
  // of it, and nowhere else.
  TempDir directory;
  std::set<std::string> all;
  for (int i = 0; i < ncommand; i++)
    for (std::string_view option : commands[i].options)
      if (!option.empty()) all.insert(std::string(option.substr(0, option.find('='))));
  for (int i = 0; i < ncommand; i++) {
    const Command &command = commands[i];
    std::set<std::string> own;
    for (std::string_view option : command.options)
      if (!option.empty()) own.insert(std::string(option.substr(0, option.find('='))));
    std::string name(command.words[0]);
    std::set<std::string> offered = complete({"quarn", "--root", "/nonexistent", name, "-"},
                                             directory.path());
    for (const std::string &option : all)
      EXPECT_EQ(offered.count(option), own.count(option)) << name << " " << option;
    for (std::string_view given : command.options) {
      if (given.empty()) continue;
      // An option that takes a value is given one ("--last 5").
      std::vector<std::string> words{"quarn", "--root", "/nonexistent", name};
      std::string option(given.substr(0, given.find('=')));
      words.push_back(option);
      if (given.ends_with('=')) words.push_back("5");
      words.push_back("--");
      std::set<std::string> again = complete(words, directory.path());
      EXPECT_TRUE(again.count(option)) << name << " " << option << " twice";
    }
  }
}

}  // namespace

namespace {

TEST(CommandOptions, TakenFromAnywhereAfterTheWord) {
  Command command = commands[0];
  command.options = {"--json", "--last="};
  struct Case {
    std::vector<std::string> operands, rest;
    bool json;
    const char *last;  // nullptr: not given
  } cases[] = {
      {{}, {}, false, nullptr},
      {{"a", "--json", "b"}, {"a", "b"}, true, nullptr},
      {{"--last", "5", "x"}, {"x"}, false, "5"},
      {{"--last", "--json"}, {}, false, "--json"},  // a value is taken as it is
      {{"--jsonx", "-json", "--last=3"}, {"--jsonx", "-json", "--last=3"}, false, nullptr},
      {{"--json", "--json"}, {}, true, nullptr},
  };
  for (Case &c : cases) {
    std::vector<std::string> operands = c.operands;
    ASSERT_TRUE(base_test::succeeds([&] { take_options(command, operands); }));
    EXPECT_EQ(operands, c.rest);
    EXPECT_EQ(option_given("--json"), c.json);
    const std::string *last = option_value("--last");
    EXPECT_EQ(last != nullptr, c.last != nullptr);
    if (last && c.last) {
      EXPECT_EQ(*last, c.last);
    }
  }
  std::vector<std::string> operands{"x", "--last"};
  EXPECT_TRUE(base_test::fails_with([&] { take_options(command, operands); },
                                    "option --last needs a value"));
}

}  // namespace
