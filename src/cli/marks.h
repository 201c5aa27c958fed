// The commands that change what is recorded about installed packages
// without changing any of their files: "mark" (the install reasons, a
// transaction of the database alone).
#pragma once

#include <string>
#include <vector>

// "mark --explicit NAME..." and "mark --dependency NAME...".
void mark(const std::vector<std::string> &operands);
