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
// Bytes of an address, terminating zero included.
constexpr size_t url_capacity = 1024;

struct DirClose {
  void operator()(DIR *d) const { closedir(d); }
};

bool is_repository_file(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json");
}

// The optional `mirrors` member: -1 when absent; fails when it is not an
// array.
int mirrors_array(const JsonDoc &doc) {
  int at = json_get(doc, 0, "mirrors");
  if (at >= 0 && doc.tokens[at].kind != JSON_ARRAY) fail("missing or invalid mirrors");
  return at;
}

// The mirror addresses of an array checked by mirrors_array; false when there
// are too many or one is not a valid address.
bool read_mirrors(const JsonDoc &doc, int array, std::vector<std::string> *mirrors) {
  if (array < 0) return true;
  for (int e = array + 1; e < doc.tokens[array].next; e = doc.tokens[e].next) {
    std::string url;
    if (static_cast<int>(mirrors->size()) == mirror_capacity ||
        json_string(doc, e, url, url_capacity) < 0 || !valid_url(url))
      return false;
    mirrors->push_back(url);
  }
  return true;
}

// The optional `index` member: the index format, 1 when absent.
int index_format(const JsonDoc &doc) {
  int at = json_get(doc, 0, "index");
  if (at < 0) return 1;
  int64_t format = jnum_value(doc, at, "index");
  if (format != 1 && format != 2) fail("missing or invalid index");
  return static_cast<int>(format);
}

// Reads one repository file into repos[nrepo]; false when it is disabled.
bool read_repository(const std::string &file) {
  std::string text = read_bytes(file, repo_file_limit);
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  object_fields(*doc, 0,
                "|enabled||official||id||url||key||prefix||priority||min_generation||mirrors||index|");
  int enabled, official;
  if (json_boolean(*doc, json_get(*doc, 0, "enabled"), &enabled) != 0 ||
      json_boolean(*doc, json_get(*doc, 0, "official"), &official) != 0)
    fail("invalid repository flags");
  if (!enabled) return false;
  Repository &r = repos[nrepo];
  r = Repository{};
  r.id = jstr(*doc, 0, "id", 64);
  r.url = jstr(*doc, 0, "url", url_capacity);
  r.key = jstr(*doc, 0, "key", 65);
  r.prefix = jstr(*doc, 0, "prefix", 64);
  int64_t priority = jnum(*doc, 0, "priority");
  if (priority > 10000) fail("repository priority out of range");
  r.priority = static_cast<int>(priority);
  r.min_generation = static_cast<uint64_t>(jnum(*doc, 0, "min_generation"));
  int mirrors = mirrors_array(*doc);
  r.index_format = index_format(*doc);
  r.official = official;
  if (!valid_url(r.url) || !valid_name(r.id) || !valid_name(r.key) ||
      !read_mirrors(*doc, mirrors, &r.mirrors))
    fail("invalid repository config");
  for (int i = 0; i < nrepo; i++)
    if (repos[i].id == r.id) fail("duplicate repository ID");
  return true;
}

}  // namespace

bool valid_url(const std::string &url) {
  return !url.empty() && url.size() < url_capacity &&
         url.find_first_of("\r\n \t") == std::string::npos && url.back() != '/';
}

void load_repos(int mode) {
  std::string dir = path(repos_dir);
  std::unique_ptr<DIR, DirClose> listing(opendir(dir.c_str()));
  if (!listing) {
    if (errno == ENOENT) return;
    fail("open repositories");
  }
  // An update goes on past a repository that fails: the others are updated,
  // and the failed ones, which have printed why, are named at the end.
  std::string failed;
  int nfailed = 0;
  while (dirent *entry = readdir(listing.get())) {
    if (!is_repository_file(entry->d_name)) continue;
    if (nrepo == repo_capacity) fail("too many repositories");
    if (!read_repository(join_path(path_capacity, dir, entry->d_name))) continue;
    if (!sync_repository(nrepo, mode)) failed += (nfailed++ ? " " : "") + repos[nrepo].id;
    nrepo++;
  }
  if (nfailed == 0) return;
  if (nrepo > 1) fail("%d of %d repositories not updated: %s", nfailed, nrepo, failed.c_str());
  throw Failure{};
}
