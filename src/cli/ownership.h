// Which installed package owns a path, and what a package owns: "owner" and
// "files". Both read only the installed database and take no lock.
#pragma once

#include <string>
#include <vector>

// The path below the root that `given` names, as an entry of a manifest
// would: absolute (as on the live system) or relative to the root alike,
// with "." and ".." and every symbolic link on the way resolved inside the
// root, the last component itself not followed. Empty for the root itself.
std::string owned_path(const std::string &given);

// "owner PATH...": one line "PATH is owned by NAME VERSION" for each owner
// of each path (a directory may have several); a path nobody owns gets
// "PATH is not owned by any package" on standard error, and then the
// command fails without a further message.
void owner(const std::vector<std::string> &operands);

// "files NAME...": the entries of each installed package, one path a line in
// manifest order, directories ending in "/".
void list_files(const std::vector<std::string> &operands);
