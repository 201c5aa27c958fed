#include "repo/repo_config.h"

#include <dirent.h>
#include <errno.h>

#include <memory>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/json.h"
#include "base/paths.h"
#include "repo/index_sync.h"

Repository repos[repo_capacity];
int nrepo = 0;

namespace {

constexpr uint64_t repo_file_limit = 65536;

struct DirClose {
  void operator()(DIR *d) const { closedir(d); }
};

bool is_repository_file(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json");
}

// Reads one repository file into repos[nrepo]; false when it is disabled.
bool read_repository(const std::string &file) {
  std::string text = read_bytes(file, repo_file_limit);
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  object_fields(*doc, 0,
                "|enabled||official||id||url||key||prefix||priority||min_generation|");
  int enabled, official;
  if (json_boolean(*doc, json_get(*doc, 0, "enabled"), &enabled) != 0 ||
      json_boolean(*doc, json_get(*doc, 0, "official"), &official) != 0)
    fail("invalid repository flags");
  if (!enabled) return false;
  Repository &r = repos[nrepo];
  r = Repository{};
  r.id = jstr(*doc, 0, "id", 64);
  r.url = jstr(*doc, 0, "url", 1024);
  r.key = jstr(*doc, 0, "key", 65);
  r.prefix = jstr(*doc, 0, "prefix", 64);
  int64_t priority = jnum(*doc, 0, "priority");
  if (priority > 10000) fail("repository priority out of range");
  r.priority = static_cast<int>(priority);
  r.min_generation = static_cast<uint64_t>(jnum(*doc, 0, "min_generation"));
  r.official = official;
  if (r.url.empty() || !valid_name(r.id) || !valid_name(r.key) ||
      r.url.find_first_of("\r\n \t") != std::string::npos || r.url.back() == '/')
    fail("invalid repository config");
  for (int i = 0; i < nrepo; i++)
    if (repos[i].id == r.id) fail("duplicate repository ID");
  return true;
}

}  // namespace

void load_repos(int mode) {
  std::string dir = path(repos_dir);
  std::unique_ptr<DIR, DirClose> listing(opendir(dir.c_str()));
  if (!listing) {
    if (errno == ENOENT) return;
    fail("open repositories");
  }
  while (dirent *entry = readdir(listing.get())) {
    if (!is_repository_file(entry->d_name)) continue;
    if (nrepo == repo_capacity) fail("too many repositories");
    if (!read_repository(join_path(path_capacity, dir, entry->d_name))) continue;
    sync_repository(nrepo, mode);
    nrepo++;
  }
}
