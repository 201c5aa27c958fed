// "prune": deletes the generations older than the last few, and the archives
// that no kept generation names.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace repo_tool {

struct PrunePlan {
  std::vector<uint64_t> kept;    // ascending
  std::vector<uint64_t> pruned;  // ascending
};

// Which of the generations `snapshots` (ascending) stay when the last `keep`
// up to the current one are kept: the current generation, the keep - 1
// highest below it, and any above it (written by a publication that did not
// get to replace the pointer), which are not older.
PrunePlan plan_prune(const std::vector<uint64_t> &snapshots, uint64_t current, uint64_t keep);

// Deletes from `repo_dir` the snapshots older than the last `keep_text`
// generations (at least 1), then the archives under packages/ that no kept
// snapshot names, and the leftovers of interrupted runs. current.json and the
// kept snapshots are not touched.
void prune(const std::string &repo_dir, const std::string &keep_text);

}  // namespace repo_tool
