#include "txn/package_cache.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/paths.h"

namespace {

bool matches_entry(const HeldBytes &held, const Package &p) {
  return held.held && held.length == p.size && held.digest == p.sha256;
}

// Deletes the temporaries of the downloads that were not renamed into
// place, once the downloads have stopped (it is declared before them).
struct Leftovers {
  std::vector<std::string> files;
  ~Leftovers() {
    for (const std::string &file : files)
      if (!file.empty()) unlink(file.c_str());
  }
};

}  // namespace

std::string cached_archive(const Package &p) {
  return std::string(package_cache_dir) + "/" + p.sha256 + archive_suffix;
}

bool cache_holds(const Package &p) {
  struct stat st;
  return lstat(path(cached_archive(p)).c_str(), &st) == 0;
}

bool take_cached(const Package &p, HeldBytes &held) {
  std::string name = cached_archive(p);
  std::string file = path(name);
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return false;
  held.held = false;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == p.size &&
      read_file_held(file, held) && matches_entry(held, p)) {
    fprintf(stderr, "Using cached %s\n", name.c_str());
    return true;
  }
  held.held = false;
  // A directory there is not ours to remove: it is never used either.
  if (!S_ISDIR(st.st_mode)) unlink(file.c_str());
  fprintf(stderr, "Cached %s does not match; fetching it again\n", name.c_str());
  return false;
}

void download_to_cache(const std::vector<const Package *> &packages,
                       std::vector<Downloads::Job> jobs, int in_flight) {
  std::string directory = path(package_cache_dir);
  mkdirs(directory);
  // The archives the cache holds intact are reported first, in plan order;
  // the rest are fetched, also in plan order.
  HeldBytes held;
  held.limit = archive_limit;
  std::vector<const Package *> wanted;
  std::vector<Downloads::Job> fetching;
  Leftovers leftovers;
  for (size_t k = 0; k < packages.size(); k++) {
    if (take_cached(*packages[k], held)) continue;
    Downloads::Job job = std::move(jobs[k]);
    job.destination = path(cached_archive(*packages[k]) + download_suffix);
    job.sync = true;
    unlink(job.destination.c_str());
    leftovers.files.push_back(job.destination);
    wanted.push_back(packages[k]);
    fetching.push_back(std::move(job));
  }
  held = HeldBytes();
  Downloads downloads(fetching, in_flight);
  for (size_t k = 0; k < wanted.size(); k++) {
    downloads.finish(k);  // fails as the download failed; the digest is checked
    downloads.release(k);
    const std::string &temporary = fetching[k].destination;
    std::string file = path(cached_archive(*wanted[k]));
    // An HTTPS client does not flush what it wrote.
    sync_file(temporary);
    if (rename(temporary.c_str(), file.c_str()) != 0)
      fail("rename %s: %s", file.c_str(), strerror(errno));
    leftovers.files[k].clear();
  }
  sync_directory(directory);
  printf("Downloaded %zu archives to %s\n", wanted.size(), package_cache_dir);
}
