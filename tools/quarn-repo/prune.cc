#include "prune.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/sha.h"
#include "repository.h"
#include "txn/fileops.h"

namespace repo_tool {

namespace {

// Whether a name in packages/ is an archive ("<sha256>.spkg"), or what an
// interrupted publication left of one ("<sha256>.spkg.tmp").
bool archive_name(const std::string &name) {
  return name.size() == digest_hex_length + strlen(archive_suffix) &&
         name.ends_with(archive_suffix) &&
         is_digest_text(std::string_view(name).substr(0, digest_hex_length));
}

bool leftover_archive_name(const std::string &name) {
  return name.ends_with(".tmp") && archive_name(name.substr(0, name.size() - 4));
}

}  // namespace

PrunePlan plan_prune(const std::vector<uint64_t> &snapshots, uint64_t current, uint64_t keep) {
  PrunePlan plan;
  uint64_t below = 0;  // kept so far at or below the current generation
  for (size_t k = snapshots.size(); k-- > 0;) {
    uint64_t n = snapshots[k];
    if (n > current || below < keep) {
      plan.kept.insert(plan.kept.begin(), n);
      if (n <= current) below++;
    } else {
      plan.pruned.insert(plan.pruned.begin(), n);
    }
  }
  return plan;
}

void prune(const std::string &repo_dir, const std::string &keep_text) {
  uint64_t keep = parse_number(keep_text, "number of generations to keep");
  if (keep == 0) fail("prune keeps at least 1 generation");
  Repository repo(repo_dir, Repository::Access::write);
  const Generation &current = repo.current();
  PrunePlan plan = plan_prune(repo.snapshots(), current.number, keep);

  // Every archive a kept generation names stays; each kept snapshot is read
  // before anything is deleted.
  std::set<std::string> named;
  for (uint64_t n : plan.kept) {
    Generation g = n == current.number ? current : repo.read_snapshot(n);
    for (const Entry &e : g.entries) named.insert(e.url.substr(strlen(packages_dir) + 1));
  }
  std::string snapshots = repo.path() + "/" + snapshots_dir,
              packages = repo.path() + "/" + packages_dir;
  std::vector<std::string> archives, leftovers;
  for (const std::string &name : directory_names(packages)) {
    if (archive_name(name) && !named.count(name)) archives.push_back(packages + "/" + name);
    if (leftover_archive_name(name)) leftovers.push_back(packages + "/" + name);
  }
  for (const std::string &name : directory_names(snapshots))
    if (leftover_snapshot_name(name)) leftovers.push_back(snapshots + "/" + name);

  // No reader ever meets a snapshot in part: each goes out of its served name
  // at once, by a rename, and is removed after. The archives go last, so that
  // a crash leaves no remaining snapshot naming a missing archive.
  for (const std::string &name : leftovers) remove_tree(name);
  std::vector<std::string> aside;
  for (uint64_t n : plan.pruned) {
    std::string snapshot = snapshots + "/" + std::to_string(n);
    aside.push_back(snapshot + ".pruning");
    if (rename(snapshot.c_str(), aside.back().c_str()) != 0)
      fail("rename %s: %s", snapshot.c_str(), strerror(errno));
  }
  if (!plan.pruned.empty()) sync_directory(snapshots);
  for (const std::string &name : aside) remove_tree(name);
  if (!aside.empty()) sync_directory(snapshots);
  for (const std::string &archive : archives)
    if (unlink(archive.c_str()) != 0) fail("unlink %s: %s", archive.c_str(), strerror(errno));
  if (!archives.empty() || !leftovers.empty()) sync_directory(packages);
  printf("Pruned %zu generations and %zu archives; kept %zu generations\n", plan.pruned.size(),
         archives.size(), plan.kept.size());
}

}  // namespace repo_tool
