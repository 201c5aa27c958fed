/*
 * Lists, measures and deletes the numbered snapshot directories in a repository's cache. The
 * directory names are the only index: each is parsed to a number, and the path is rebuilt from
 * that number. Pruning takes the ascending list and deletes from its low end.
 */
#include "repo/snapshot_cache.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/paths.h"

namespace {

// The generation a directory name written by update stands for: plain
// decimal without leading zeros.
bool generation_name(const char *name, uint64_t *generation) {
  // Only the spelling std::to_string gives may pass: "007" read as 7 would send snapshot_dir to
  // "7".
  if (name[0] == '\0' || (name[0] == '0' && name[1] != '\0')) return false;
  uint64_t value = 0;
  for (const char *c = name; *c; c++) {
    uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a final 5
    // fits, but a 6 lowers the bound to 1844674407370955160 and is refused.
    if (*c < '0' || *c > '9' || value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *generation = value;
  return true;
}

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

std::string snapshot_dir(const std::string &cache, uint64_t generation) {
  return join_path(path_capacity, cache, std::to_string(generation));
}

// Visits the names of the entries of `directory` but "." and "..".
template <typename Visit>
void each_entry(const std::string &directory, Visit visit) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return;
  while (struct dirent *entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
}

}  // namespace

std::vector<uint64_t> cached_generations(const std::string &cache) {
  std::vector<uint64_t> generations;
  each_entry(cache, [&](const std::string &name) {
    uint64_t generation;
    struct stat st;
    // lstat does not follow links, so a symlink to a directory is not counted.
    if (generation_name(name.c_str(), &generation) &&
        lstat(join_path(path_capacity, cache, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      generations.push_back(generation);
  });
  std::sort(generations.begin(), generations.end());
  return generations;
}

uint64_t snapshot_bytes(const std::string &cache, uint64_t generation) {
  std::string directory = snapshot_dir(cache, generation);
  uint64_t bytes = 0;
  each_entry(directory, [&](const std::string &name) {
    struct stat st;
    if (lstat(join_path(path_capacity, directory, name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<uint64_t>(st.st_size);
  });
  return bytes;
}

bool remove_snapshot(const std::string &cache, uint64_t generation) {
  std::string directory = snapshot_dir(cache, generation);
  // Update writes only files there; anything else is left, and so is the
  // directory.
  each_entry(directory, [&](const std::string &name) {
    unlink(join_path(path_capacity, directory, name).c_str());
  });
  // Failed unlinks show up here, since rmdir refuses a directory that is not empty; a missing one
  // also gives false.
  return rmdir(directory.c_str()) == 0;
}

void prune_snapshots(const std::string &cache, uint64_t recorded) {
  std::vector<uint64_t> generations = cached_generations(cache);
  size_t at_or_below = 0;
  while (at_or_below < generations.size() && generations[at_or_below] <= recorded) at_or_below++;
  // The sum avoids unsigned wrap-around when fewer than three exist. With 1, 2, 3, 4, 8 cached and
  // 4 recorded, only 1 goes.
  for (size_t k = 0; k + snapshots_kept < at_or_below; k++) remove_snapshot(cache, generations[k]);
}
