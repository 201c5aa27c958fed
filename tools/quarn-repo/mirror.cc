#include "mirror.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/sha.h"
#include "files.h"
#include "keys.h"
#include "prune.h"
#include "repo/fetch.h"
#include "repo/index_sync.h"
#include "repo/repo_config.h"
#include "repository.h"
#include "txn/fileops.h"

namespace repo_tool {

namespace {

using ull = unsigned long long;

// A source address obeys the rules of a repository's url.
void check_source(const std::string &source) {
  bool known = source.starts_with("file://") || source.starts_with("http://") ||
               source.starts_with("https://");
  if (!known || !valid_url(source)) fail("invalid source address %s", source.c_str());
}

// The HTTPS client installed beside this program ("https" in an installed
// tree, "quarn-https" in a build tree), for https:// sources.
void find_https_client() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string directory(self, static_cast<size_t>(n));
  directory.erase(directory.rfind('/'));
  for (const char *name : {"https", "quarn-https"}) {
    std::string program = directory + "/" + name;
    if (access(program.c_str(), X_OK) == 0) {
      https_program = program;
      return;
    }
  }
  https_program = directory + "/https";
}

// A scratch directory for the small files of a run, removed however it ends.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/quarn-repo-XXXXXX";
    if (!mkdtemp(name)) fail("mkdtemp: %s", strerror(errno));
    path_ = name;
    track(path_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() {
    QuietFailures quiet;
    try {
      remove_tree(path_);
    } catch (const Failure &) {
    }
    forget(path_);
  }
  // Downloads `url` (at most `limit` bytes) and returns the local file.
  std::string fetch_file(const std::string &url, const std::string &name, uint64_t limit) {
    std::string file = path_ + "/" + name;
    fetch(url, file, limit);
    return file;
  }

 private:
  std::string path_;
};

// The generation the source's pointer names and its snapshot, verified as a
// client verifies it: the signature with the key over the exact bytes of the
// index, the index's form and every entry's rules, the generation equal to
// the pointer's, the creation and expiry times on a plausible clock.
Generation fetch_verified(const std::string &source, const unsigned char *pub, Scratch &scratch) {
  uint64_t pointer =
      read_pointer(scratch.fetch_file(source + "/" + pointer_name, "pointer", pointer_limit));
  std::string base = source + "/" + snapshots_dir + "/" + std::to_string(pointer);
  std::string index =
      read_bytes(scratch.fetch_file(base + "/" + index_name, "index", index_limit), index_limit);
  std::string signature =
      read_bytes(scratch.fetch_file(base + "/" + signature_name, "signature", signature_limit),
                 signature_limit);
  if (signature.size() != signature_limit) fail("signature must be 64 bytes in hex");
  if (!signed_by(index, signature, pub)) fail("invalid Ed25519 signature for %s", source.c_str());
  Generation g = parse_index(index);
  g.signature = signature;
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (now < trustworthy_clock) fail("clock is not trustworthy; set system time first");
  if (g.created > now + creation_slack || g.expires <= now)
    fail("expired or future repository index");
  if (g.number != pointer) fail("snapshot generation does not match pointer");
  return g;
}

// Fetches the archive of `e` into `temporary` and checks it against its
// entry before it is given its served name.
void fetch_archive(const std::string &source, const Entry &e, const std::string &temporary) {
  unlink(temporary.c_str());
  track(temporary);
  fetch(source + "/" + e.url, temporary, e.size);
  struct stat st;
  if (stat(temporary.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != e.size ||
      sha_file(temporary) != e.sha256)
    fail("archive %s of %s %s does not match its index entry", e.url.c_str(), e.name.c_str(),
         e.version.c_str());
  if (chmod(temporary.c_str(), 0644) != 0) fail("chmod %s: %s", temporary.c_str(), strerror(errno));
  // Its content is durable before it is renamed into place and named by a
  // pointer.
  sync_file(temporary);
}

}  // namespace

void mirror(const MirrorRequest &request) {
  check_source(request.source);
  if (!request.keep.empty() && parse_number(request.keep, "number of generations to keep") == 0)
    fail("prune keeps at least 1 generation");
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  load_public(request.key_file, pub);
  find_https_client();

  Generation next;
  size_t fetched = 0;
  {
    Repository repo(request.dir, Repository::Access::write);
    Scratch scratch;
    next = fetch_verified(request.source, pub, scratch);
    if (repo.has_current()) {
      const Generation &current = repo.current();
      if (next.number < current.number)
        fail("source generation %llu is below the mirror's generation %llu",
             static_cast<ull>(next.number), static_cast<ull>(current.number));
      if (next.id != current.id)
        fail("source serves repository %s, not %s", next.id.c_str(), current.id.c_str());
    }
    // A generation is never rewritten: one the mirror holds must be the same.
    std::string snapshot = repo.path() + "/" + snapshots_dir + "/" + std::to_string(next.number);
    bool has_snapshot = exists(snapshot);
    if (has_snapshot &&
        (read_text(snapshot + "/" + index_name, index_limit) != next.index ||
         read_text(snapshot + "/" + signature_name, signature_limit) != next.signature))
      fail("immutable snapshot changed");

    std::vector<const Entry *> missing;
    std::set<std::string> seen;
    for (const Entry &e : next.entries)
      if (seen.insert(e.url).second && !exists(repo.path() + "/" + e.url)) missing.push_back(&e);
    bool current_already = repo.has_current() && repo.current().number == next.number;
    if (missing.empty() && has_snapshot && current_already) {
      printf("Mirror %s is up to date at generation %llu of %s\n", request.dir.c_str(),
             static_cast<ull>(next.number), next.id.c_str());
    } else {
      // What this run creates of the directory goes again if it fails.
      std::vector<std::string> created;
      for (const std::string &name :
           {repo.path(), repo.path() + "/" + packages_dir, repo.path() + "/" + snapshots_dir})
        if (!exists(name)) created.push_back(name);
      for (const std::string &name : created) track(name);
      repo.prepare();
      // Every archive is fetched and checked before any is given its served
      // name, so that a refusal leaves the directory as it was.
      for (const Entry *e : missing)
        fetch_archive(request.source, *e, repo.path() + "/" + e->url + ".tmp");
      for (const Entry *e : missing) {
        std::string stored = repo.path() + "/" + e->url, temporary = stored + ".tmp";
        if (rename(temporary.c_str(), stored.c_str()) != 0)
          fail("rename %s: %s", stored.c_str(), strerror(errno));
        forget(temporary);
      }
      if (!missing.empty()) sync_directory(repo.path() + "/" + packages_dir);
      fetched = missing.size();
      if (!has_snapshot) repo.store_snapshot(next);
      if (!current_already) repo.point_to(next.number);
      for (const std::string &name : created) forget(name);
      printf("Mirrored generation %llu of %s with %zu packages; fetched %zu archives\n",
             static_cast<ull>(next.number), next.id.c_str(), next.entries.size(), fetched);
    }
  }
  // The mirror's lock is released first: prune takes it again.
  if (!request.keep.empty()) prune(request.dir, request.keep);
}

}  // namespace repo_tool
