// "remove": the next generation of a repository without some of its entries;
// without any operand, "refresh": the current entries again, as the next
// generation with a new creation and expiry time, so that clients never meet
// an expired index.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "repository.h"

namespace repo_tool {

struct RemoveRequest {
  std::string repo_dir;  // as given
  std::string key_file;  // the secret key that signs
  bool new_key = false;  // the key may differ from the current generation's
  std::string expires;   // the index lifetime; 30 days when empty
  std::vector<std::string> operands;  // NAME or NAME=VERSION; none to refresh
};

// The entries of generation `number` left once every operand is taken out:
// NAME takes out every version of NAME, NAME=VERSION that one entry. An
// operand that is malformed or matches no entry is refused. The entries taken
// out go to `removed`, in index order.
std::vector<Entry> remaining_entries(const std::vector<Entry> &entries,
                                     const std::vector<std::string> &operands, uint64_t number,
                                     std::vector<Entry> *removed);

// Publishes the current generation's entries but the ones named, as the next
// generation, and prints each entry removed. Without operands (a refresh), a
// current generation whose snapshot cannot be read gives way to the newest
// earlier one that can, with a warning.
void remove_entries(const RemoveRequest &request);

}  // namespace repo_tool
