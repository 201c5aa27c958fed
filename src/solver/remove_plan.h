// Removal planning: checks that the named installed packages may go and that
// everything that stays still has what it depends on. Leaves the plan in
// `chosen` (the installed records that stay, in installed order), like the
// solver; nothing that was not named is removed.
#pragma once

#include <string>
#include <vector>

void plan_remove(const std::vector<std::string> &names);
