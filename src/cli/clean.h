// The "clean" command: removes from the cache what no command reads again.
// Locked like "install"; with "--dry-run" it only says what it would remove.
//
// What goes, one line each on standard output in the order of the names:
// archives in the package cache that no repository's current snapshot names
// with their digest and size; cached snapshots of generations below their
// repository's recorded one; every "*.download" file in the cache's
// directories (what an interrupted download left). Then the bytes freed.
// Snapshots of repositories that are not configured are left alone.
#pragma once

#include <string>
#include <vector>

// Needs the cached repositories loaded (mode 0); takes no operands.
void clean(const std::vector<std::string> &operands);
