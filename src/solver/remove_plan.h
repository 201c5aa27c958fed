// Removal planning: checks that the named installed packages may go and that
// everything that stays still has what it depends on. Leaves the plan in
// `chosen` (the installed records that stay, in installed order), like the
// solver; nothing that was not named is removed.
#pragma once

#include <string>
#include <vector>

void plan_remove(const std::vector<std::string> &names);

// "autoremove": the installed packages, in installed order, that were pulled
// in as dependencies and that nothing needs any more: neither an explicit or
// protected or held package nor anything those need, however indirectly.
std::vector<std::string> unneeded_dependencies();
