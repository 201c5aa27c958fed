// The "verify" command: compares every installed file and directory with the
// installed database, reporting differences on standard error and each
// examined package on standard output (with "--json", one document of both
// instead). Reads only; takes no lock.
#pragma once

#include <string>
#include <vector>

// Examines the named installed packages (all of them when `names` is empty).
// Returns when nothing differed; otherwise fails with the count.
void verify(const std::vector<std::string> &names);
