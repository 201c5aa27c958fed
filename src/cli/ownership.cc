#include "cli/ownership.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "base/escape.h"
#include "base/fail.h"
#include "base/paths.h"
#include "cli/json_output.h"
#include "cli/query.h"
#include "pkg/installed_db.h"

namespace {

// As the kernel allows on the way to one name.
constexpr int link_limit = 40;

// Every component of `text`, empty ones and "." included: a path that ends
// in one of those names a directory.
void split_into(std::string_view text, std::deque<std::string> &parts, bool at_front) {
  std::deque<std::string> found;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) slash = text.size();
    found.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (at_front)
    parts.insert(parts.begin(), found.begin(), found.end());
  else
    parts.insert(parts.end(), found.begin(), found.end());
}

std::string joined(const std::deque<std::string> &parts) {
  std::string text;
  for (const std::string &part : parts) text += (text.empty() ? "" : "/") + part;
  return text;
}

}  // namespace

OwnedPath owned_path(const std::string &given) {
  std::deque<std::string> todo, done;
  split_into(given, todo, false);
  int links = 0;
  bool directory = false;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    // The last component decides: an empty one (a trailing slash), "." or
    // ".." names a directory, whatever came before it.
    directory = part.empty() || part == "." || part == "..";
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();  // never above the root
      continue;
    }
    done.push_back(part);
    if (todo.empty()) break;  // the last component is what is asked about
    std::string here = path(joined(done));
    struct stat st;
    if (lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > link_limit) fail("too many symbolic links: %s", given.c_str());
    char target[PATH_MAX];
    ssize_t n = readlink(here.c_str(), target, sizeof target - 1);
    if (n < 0) fail("readlink %s: %s", here.c_str(), strerror(errno));
    std::string_view text(target, static_cast<size_t>(n));
    done.pop_back();
    // An absolute target means the root's own tree, as on the system itself.
    if (text.starts_with("/")) done.clear();
    split_into(text, todo, true);
  }
  return {joined(done), directory};
}

void owner(const std::vector<std::string> &operands) {
  if (operands.empty()) fail("owner needs paths");
  bool all_owned = true;
  JsonOutput json("paths");
  for (const std::string &given : operands) {
    OwnedPath wanted = owned_path(given);
    bool owned = false;
    if (json)
      json.w.begin_object().key("path").string(given).key("resolved").string(wanted.path)
          .key("owners").begin_array();
    for (int i = 0; i < ninstalled && !wanted.path.empty(); i++) {
      const Package &p = *installed[i];
      for (const PackageFile &f : p.files)
        if (f.path == wanted.path && (f.directory || !wanted.directory)) {
          if (json)
            json.w.begin_object().key("name").string(p.name).key("version").string(p.version)
                .end_object();
          else
            printf("%s is owned by %s %s\n", screen_text(given).c_str(), p.name.c_str(),
                 p.version.c_str());
          owned = true;
          break;
        }
    }
    if (json) json.w.end_array().end_object();
    if (!owned) {
      fprintf(stderr, "%s is not owned by any package\n", visible(given, stderr).c_str());
      all_owned = false;
    }
  }
  // The document is whole also when a path has no owner: the status says so.
  json.print();
  if (!all_owned) {
    QuietFailures quiet;  // every line is printed: the status says the rest
    fail("path not owned");
  }
}

void list_files(const std::vector<std::string> &operands) {
  if (operands.empty()) fail("files needs package names");
  for (const std::string &name : operands)
    if (find_installed(name) < 0) fail("package is not installed: %s", name.c_str());
  JsonOutput json("packages");
  for (const std::string &name : operands) {
    const Package &p = *installed[find_installed(name)];
    if (json) {
      json.w.begin_object().key("name").string(p.name).key("version").string(p.version)
          .key("files").begin_array();
      for (const PackageFile &f : p.files) json_file(json.w, f);
      json.w.end_array().end_object();
      continue;
    }
    for (const PackageFile &f : p.files)
      printf("%s%s\n", screen_text(f.path).c_str(), f.directory ? "/" : "");
  }
  json.print();
}
