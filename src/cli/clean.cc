/*
 * Deletes cache files that are no longer wanted, or with dry_run only lists them. removals first
 * gathers the complete sorted list from the loaded repository records and the directories on disk;
 * clean then walks it, deleting, printing and adding up sizes. Both modes use the same list.
 * available and repos must be filled beforehand, since an empty available table makes every cached
 * archive a candidate.
 */
#include "cli/clean.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/escape.h"
#include "base/fail.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "base/sha.h"
#include "cli/driver.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"
#include "repo/snapshot_cache.h"

namespace {

// One thing to remove: a file, or a repository's snapshot.
struct Removal {
  std::string name;  // relative to the root, as printed
  uint64_t bytes = 0;
  std::string cache;  // for a snapshot: its repository's cache directory
  uint64_t generation = 0;
  bool snapshot = false;
};

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

// The entries of `directory` (relative to the root) that are regular files,
// with their sizes, or directories when `directories`.
std::vector<std::pair<std::string, uint64_t>> entries(const std::string &directory,
                                                      bool directories) {
  std::vector<std::pair<std::string, uint64_t>> found;
  std::string absolute = path(directory);
  std::unique_ptr<DIR, DirCloser> dir(opendir(absolute.c_str()));
  // A directory that cannot be opened counts as empty, so a cache that was never created is no
  // error.
  if (!dir) return found;
  while (struct dirent *entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link is neither kind and is passed over; an entry
    // that vanished meanwhile is skipped too.
    if (lstat(join_path(path_capacity, absolute, name).c_str(), &st) != 0) continue;
    if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
      found.emplace_back(name, static_cast<uint64_t>(st.st_size));
  }
  return found;
}

// "<sha256>.spkg" with a digest and size that some available entry gives.
bool offered(const std::string &name, uint64_t size,
             const std::unordered_set<std::string> &archives) {
  // A file name cannot contain a NUL, so name and size cannot run together in the key. removals
  // builds its keys the same way.
  return archives.count(name + '\0' + std::to_string(size)) != 0;
}

std::vector<Removal> removals() {
  std::vector<Removal> found;
  std::unordered_set<std::string> archives;
  for (int k = 0; k < navailable; k++)
    archives.insert(available[k]->sha256 + archive_suffix + '\0' +
                    std::to_string(available[k]->size));
  const std::string suffix = archive_suffix;
  for (const auto &[name, size] : entries(package_cache_dir, false)) {
    // A file not named by 64 digest characters and the suffix is not taken for an archive here.
    bool archive = name.size() == 64 + suffix.size() && name.ends_with(suffix) &&
                   is_digest_text(std::string_view(name).substr(0, 64));
    if (archive && !offered(name, size, archives))
      found.push_back({std::string(package_cache_dir) + "/" + name, size, {}, 0, false});
  }
  for (int k = 0; k < nrepo; k++) {
    std::string cache = join_path(path_capacity, path(cache_root), repos[k].id);
    for (uint64_t generation : cached_generations(cache)) {
      // Stopping here needs cached_generations to give ascending numbers. With 7 recorded and 5, 6
      // and 7 cached, 5 and 6 are listed.
      if (generation >= repos[k].generation) break;
      std::string name =
          std::string(cache_root) + "/" + repos[k].id + "/" + std::to_string(generation) + "/";
      found.push_back({name, snapshot_bytes(cache, generation), cache, generation, true});
    }
  }
  for (const auto &directory : entries(cache_root, true)) {
    std::string relative = std::string(cache_root) + "/" + directory.first;
    for (const auto &[name, size] : entries(relative, false))
      if (name.ends_with(download_suffix))
        found.push_back({relative + "/" + name, size, {}, 0, false});
  }
  // Names compare as text, so generation 10 comes before 9.
  std::sort(found.begin(), found.end(),
            [](const Removal &a, const Removal &b) { return a.name < b.name; });
  return found;
}

// An archive or download that is already gone is accepted, as the aim is only its absence.
void remove(const Removal &removal) {
  if (removal.snapshot) {
    if (!remove_snapshot(removal.cache, removal.generation))
      fail("remove %s: %s", path(removal.name).c_str(), strerror(errno));
  } else if (unlink(path(removal.name).c_str()) != 0 && errno != ENOENT) {
    fail("remove %s: %s", path(removal.name).c_str(), strerror(errno));
  }
}

}  // namespace

void clean(const std::vector<std::string> &) {
  uint64_t freed = 0;
  for (const Removal &removal : removals()) {
    if (!dry_run) remove(removal);
    // The size was taken when the list was built, so it is still known after the file is gone.
    freed += removal.bytes;
    printf("%s %s\n", dry_run ? "Would remove" : "Removed", visible(removal.name, stdout).c_str());
  }
  printf("%s %llu bytes\n", dry_run ? "Would free" : "Freed",
         static_cast<unsigned long long>(freed));
}
