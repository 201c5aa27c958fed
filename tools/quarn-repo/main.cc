// quarn-repo: builds package archives and publishes signed repositories that
// quarn accepts.
//
//   quarn-repo keygen NAME
//   quarn-repo pack --manifest M.json --payload DIR -o OUT.spkg
//   quarn-repo publish REPO_DIR --id ID --key NAME.key [--expires DURATION]
//                      [--generation N] [--new-key] PKG.spkg...
//   quarn-repo remove REPO_DIR --key NAME.key [--expires DURATION] [--new-key]
//                     NAME[=VERSION]...
//   quarn-repo refresh REPO_DIR --key NAME.key [--expires DURATION] [--new-key]
//   quarn-repo prune REPO_DIR --keep N
//   quarn-repo mirror SOURCE DIR --key NAME.pub [--keep N]
//   quarn-repo list REPO_DIR
//   quarn-repo version
//
// This file only reads the command line and dispatches: every command has a
// unit of its own, and repository.h is the core they share. Every output is
// written under a temporary name, flushed and renamed into place, so a
// failure leaves no partial file (files.h). A repository generation is never
// rewritten, and current.json is replaced only once the snapshot it names is
// complete on disk.
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fail.h"
#include "base/program_version.h"
#include "files.h"
#include "keys.h"
#include "list.h"
#include "mirror.h"
#include "pack.h"
#include "prune.h"
#include "publish.h"
#include "remove.h"

using namespace repo_tool;

namespace {

constexpr char usage_text[] =
    "usage: quarn-repo keygen NAME\n"
    "       quarn-repo pack --manifest M.json --payload DIR -o OUT.spkg\n"
    "       quarn-repo publish REPO_DIR --id ID --key NAME.key [--expires DURATION]\n"
    "                          [--generation N] PKG.spkg...\n"
    "       quarn-repo remove REPO_DIR --key NAME.key [--expires DURATION]\n"
    "                         NAME[=VERSION]...\n"
    "       quarn-repo refresh REPO_DIR --key NAME.key [--expires DURATION]\n"
    "       quarn-repo prune REPO_DIR --keep N\n"
    "       quarn-repo mirror SOURCE DIR --key NAME.pub [--keep N]\n"
    "       quarn-repo list REPO_DIR\n"
    "       quarn-repo version\n"
    "publish, remove and refresh also take --new-key: the current generation may\n"
    "be signed with another key (a key rotation).\n";

[[noreturn]] void usage() {
  fputs(usage_text, stderr);
  exit(2);
}

// The options each command takes; all but --new-key take a value.
const std::set<std::string> &options_of(const std::string &command) {
  static const std::set<std::string> none, keygen_options;
  static const std::set<std::string> pack_options = {"--manifest", "--payload", "-o"};
  static const std::set<std::string> publish_options = {"--id", "--key", "--expires", "--generation",
                                                        "--new-key"};
  static const std::set<std::string> signing_options = {"--key", "--expires", "--new-key"};
  static const std::set<std::string> prune_options = {"--keep"};
  static const std::set<std::string> mirror_options = {"--key", "--keep"};
  if (command == "pack") return pack_options;
  if (command == "publish") return publish_options;
  if (command == "remove" || command == "refresh") return signing_options;
  if (command == "prune") return prune_options;
  if (command == "mirror") return mirror_options;
  if (command == "keygen" || command == "list") return none;
  usage();
}

struct Arguments {
  std::vector<std::string> positional;
  std::string manifest, payload, out, id, key, expires, generation, keep;
  bool new_key = false;
};

// Reads the words after the command; a later option replaces an earlier one.
Arguments scan(const std::string &command, int argc, char **argv) {
  const std::set<std::string> &allowed = options_of(command);
  Arguments a;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (!arg.starts_with("-")) {
      a.positional.push_back(arg);
      continue;
    }
    if (!allowed.count(arg)) usage();
    if (arg == "--new-key") {
      a.new_key = true;
      continue;
    }
    if (i + 1 >= argc) {
      explain("%s needs a value", arg.c_str());
      usage();
    }
    std::string value = argv[++i];
    if (arg == "--manifest") a.manifest = value;
    else if (arg == "--payload") a.payload = value;
    else if (arg == "-o") a.out = value;
    else if (arg == "--id") a.id = value;
    else if (arg == "--key") a.key = value;
    else if (arg == "--expires") a.expires = value;
    else if (arg == "--generation") a.generation = value;
    else if (arg == "--keep") a.keep = value;
  }
  return a;
}

// Names each option of `required` that was not given, then gives the usage
// when any was missing or `fits` is false.
void require(std::initializer_list<std::pair<const char *, const std::string *>> required,
             bool fits = true) {
  for (const auto &[option, value] : required) {
    if (!value->empty()) continue;
    explain("%s is missing", option);
    fits = false;
  }
  if (!fits) usage();
}

void run(const std::string &command, const Arguments &a) {
  if (command == "keygen") {
    if (a.positional.size() != 1) usage();
    keygen(a.positional[0]);
  } else if (command == "pack") {
    require({{"--manifest", &a.manifest}, {"--payload", &a.payload}, {"-o", &a.out}},
            a.positional.empty());
    pack(a.manifest, a.payload, a.out);
  } else if (command == "publish") {
    require({{"--id", &a.id}, {"--key", &a.key}}, a.positional.size() >= 2);
    publish({a.positional[0], a.id, a.key, a.new_key, a.expires, a.generation,
             std::vector<std::string>(a.positional.begin() + 1, a.positional.end())});
  } else if (command == "remove") {
    require({{"--key", &a.key}}, a.positional.size() >= 2);
    remove_entries({a.positional[0], a.key, a.new_key, a.expires,
                    std::vector<std::string>(a.positional.begin() + 1, a.positional.end())});
  } else if (command == "refresh") {
    require({{"--key", &a.key}}, a.positional.size() == 1);
    // The same entries again, with a new creation and expiry time.
    remove_entries({a.positional[0], a.key, a.new_key, a.expires, {}});
  } else if (command == "prune") {
    require({{"--keep", &a.keep}}, a.positional.size() == 1);
    prune(a.positional[0], a.keep);
  } else if (command == "mirror") {
    require({{"--key", &a.key}}, a.positional.size() == 2);
    mirror({a.positional[0], a.positional[1], a.key, a.keep});
  } else if (command == "list") {
    if (a.positional.size() != 1) usage();
    list_repository(a.positional[0]);
  } else {
    usage();
  }
}

}  // namespace

int main(int argc, char **argv) {
  program_name = "quarn-repo";
  if (argc < 2) usage();
  std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    fputs(usage_text, stdout);
    return 0;
  }
  if (command == "--version" || command == "version") {
    if (argc != 2) usage();
    printf("quarn-repo %s\n", program_version);
    return 0;
  }
  Arguments arguments = scan(command, argc, argv);
  if (sodium_init() < 0) {
    fputs("quarn-repo: cannot initialise libsodium\n", stderr);
    return 1;
  }
  try {
    run(command, arguments);
  } catch (const Failure &) {
    discard_pending();
    return 1;
  }
  return 0;
}
