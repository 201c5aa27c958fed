// "list": the current generation of a repository, in plain text.
#pragma once

#include <stdint.h>

#include <string>

#include "repository.h"

namespace repo_tool {

// A time as "YYYY-MM-DDTHH:MM:SSZ" (UTC); the decimal seconds when it lies
// beyond what the calendar functions represent.
std::string utc_time(int64_t seconds);

// The listing of a generation: a line
//   generation=N id=ID created=TIME expires=TIME
// then one line "NAME VERSION SIZE SHA256" per entry, in index order.
std::string listing(const Generation &generation);

// Prints the listing of the current generation of `repo_dir` on standard
// output.
void list_repository(const std::string &repo_dir);

}  // namespace repo_tool
