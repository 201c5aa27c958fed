// Which installed package owns a path, and what a package owns: "owner" and
// "files". Both read only the installed database and take no lock; with
// "--json" each writes one document (cli/json_output.h) instead of its lines.
#pragma once

#include <string>
#include <vector>

// What an operand of "owner" names: `path` is the path below the root, as an
// entry of a manifest would give it (empty for the root itself), and
// `directory` says that only a directory entry can be it.
struct OwnedPath {
  std::string path;
  bool directory = false;
};

// The path that `given` names: absolute (as on the live system) or relative
// to the root alike, with "." and ".." and every symbolic link on the way
// resolved inside the root, the last component itself not followed. A
// trailing "/", "/." or "/.." makes the path name a directory, as it does on
// the system: the component before it is then followed like any other.
OwnedPath owned_path(const std::string &given);

// "owner PATH...": one line "PATH is owned by NAME VERSION" for each owner
// of each path (a directory may have several); a path nobody owns gets
// "PATH is not owned by any package" on standard error, and then the
// command fails without a further message.
void owner(const std::vector<std::string> &operands);

// "files NAME...": the entries of each installed package, one path a line in
// manifest order, directories ending in "/".
void list_files(const std::vector<std::string> &operands);
