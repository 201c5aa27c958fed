#include "files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "base/fail.h"
#include "base/fileio.h"
#include "txn/fileops.h"

namespace repo_tool {

std::vector<std::string> pending;

void track(const std::string &name) { pending.push_back(name); }

void forget(const std::string &name) {
  pending.erase(std::remove(pending.begin(), pending.end(), name), pending.end());
}

void discard_pending() {
  // Best effort, and silent: the failure that ended the run is the one
  // reported, and a name that cannot be removed does not stop the others.
  QuietFailures quiet;
  for (const std::string &name : pending) {
    try {
      remove_tree(name);
    } catch (const Failure &) {
    }
  }
  pending.clear();
}

void publish_file(const std::string &final_name, const std::string &data, mode_t mode) {
  std::string temporary = final_name + ".tmp";
  unlink(temporary.c_str());
  track(temporary);
  write_bytes(temporary, data.data(), data.size(), mode);
  if (rename(temporary.c_str(), final_name.c_str()) != 0)
    fail("rename %s: %s", final_name.c_str(), strerror(errno));
  forget(temporary);
  sync_parent(final_name);
}

std::string absolute(const std::string &name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) fail("getcwd: %s", strerror(errno));
  return std::string(cwd) + "/" + name;
}

std::string read_text(const std::string &name, uint64_t limit) {
  return read_bytes(absolute(name), limit);
}

}  // namespace repo_tool
