// The read-only listings: "ls" and its selectors.
#pragma once

#include <string>
#include <vector>

// "ls", "l", "list" with its operands (none or one selector).
void list_packages(const std::vector<std::string> &operands);
