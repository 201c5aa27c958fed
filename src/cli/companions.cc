#include "cli/companions.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/beneath.h"
#include "base/escape.h"
#include "base/fail.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "cli/driver.h"
#include "cli/ownership.h"
#include "cli/query.h"
#include "pkg/installed_db.h"
#include "txn/fileops.h"

namespace {

// A configuration file of an installed package whose companion waits.
struct Waiting {
  const Package *package = nullptr;
  const PackageFile *file = nullptr;
  std::string companion;  // relative to the root, as the file's path
};

// The configuration file entry of an installed package at `path`.
Waiting config_entry(std::string_view path) {
  for (int i = 0; i < ninstalled; i++)
    for (const PackageFile &f : installed[i]->files)
      if (f.config && !f.directory && f.path == path) return {installed[i], &f, {}};
  return {};
}

// The installed package that lists `path` as any entry, or nullptr.
const Package *entry_owner(std::string_view path) {
  for (int i = 0; i < ninstalled; i++)
    for (const PackageFile &f : installed[i]->files)
      if (f.path == path) return installed[i];
  return nullptr;
}

bool exists(const std::string &relative, struct stat &st) {
  if (lstat(path(relative).c_str(), &st) == 0) return true;
  if (errno != ENOENT) fail("cannot inspect %s", relative.c_str());
  return false;
}

// What an operand of "keep" or "take" names: a configuration file of an
// installed package, given by its own path or by its companion's, with a
// companion that is a regular file.
Waiting waiting(const std::string &given) {
  OwnedPath wanted = owned_path(given);
  Waiting found;
  if (!wanted.directory) {
    found = config_entry(wanted.path);
    std::string_view suffix = config_companion_suffix;
    if (!found.file && wanted.path.ends_with(suffix))
      found =
          config_entry(std::string_view(wanted.path).substr(0, wanted.path.size() - suffix.size()));
  }
  if (!found.file)
    fail("not a config file of an installed package: %s", visible(given, stderr).c_str());
  found.companion = found.file->path + config_companion_suffix;
  struct stat st;
  if (!exists(found.companion, st)) fail("config companion not found: %s", found.companion.c_str());
  if (!S_ISREG(st.st_mode))
    fail("config companion is not a regular file: %s", found.companion.c_str());
  return found;
}

// The directory of a root-relative path, opened beneath the root.
int directory_of(const std::string &relative) {
  return beneath::directory(beneath::directory_of(relative));
}

void flush_directory(int dir, const std::string &relative) {
  if (fsync(dir) != 0)
    fail("directory sync %s: %s", parent_of(path(relative)).c_str(), strerror(errno));
}

void keep(const Waiting &w) {
  int dir = directory_of(w.companion);
  std::string name(beneath::name_of(w.companion));
  if (unlinkat(dir, name.c_str(), 0) != 0)
    fail("unlink %s: %s", path(w.companion).c_str(), strerror(errno));
  flush_directory(dir, w.companion);
  printf("Kept %s; removed %s\n", screen_text(w.file->path).c_str(),
         screen_text(w.companion).c_str());
}

// Whether the file is there to be kept as "<path>.quarn-old"; refuses what
// take cannot keep.
bool check_take(const Waiting &w) {
  std::string old = w.file->path + config_old_suffix;
  if (const Package *owner = entry_owner(old))
    fail("file %s belongs to %s", old.c_str(), owner->name.c_str());
  struct stat st;
  if (!exists(w.file->path, st)) return false;
  if (!S_ISREG(st.st_mode)) fail("config file is not a regular file: %s", w.file->path.c_str());
  return true;
}

void take(const Waiting &w, bool present) {
  const std::string &file = w.file->path;
  std::string old = file + config_old_suffix;
  if (present) {
    struct stat st;
    if (!exists(file, st) || !S_ISREG(st.st_mode))
      fail("config file is not a regular file: %s", file.c_str());
    replace(path(file), old, st.st_mode & 07777);
  }
  int dir = directory_of(file);
  std::string companion(beneath::name_of(w.companion)), name(beneath::name_of(file));
  if (renameat(dir, companion.c_str(), dir, name.c_str()) != 0)
    fail("rename %s: %s", path(w.companion).c_str(), strerror(errno));
  flush_directory(dir, file);
  if (present)
    printf("Took %s; previous version in %s\n", screen_text(w.companion).c_str(),
           screen_text(old).c_str());
  else
    printf("Took %s\n", screen_text(w.companion).c_str());
}

void list_companions() {
  for (int i = 0; i < ninstalled; i++)
    for (const PackageFile &f : installed[i]->files) {
      if (!f.config || f.directory) continue;
      std::string companion = f.path + config_companion_suffix;
      struct stat st;
      if (exists(companion, st))
        printf("%s (%s)\n", screen_text(companion).c_str(), installed[i]->name.c_str());
    }
}

}  // namespace

void config_command(const std::vector<std::string> &operands) {
  if (operands.empty()) return list_companions();
  const std::string &word = operands[0];
  if (word != "keep" && word != "take")
    fail("unknown config command: %s", visible(word, stderr).c_str());
  if (operands.size() == 1) fail("config %s needs paths", word.c_str());
  std::vector<Waiting> settled;
  std::vector<bool> present;
  for (size_t k = 1; k < operands.size(); k++) {
    Waiting w = waiting(operands[k]);
    bool again = false;  // a file named twice is settled once
    for (const Waiting &before : settled) again = again || before.file == w.file;
    if (again) continue;
    present.push_back(word == "take" && check_take(w));
    settled.push_back(w);
  }
  if (dry_run) return;
  for (size_t k = 0; k < settled.size(); k++)
    if (word == "keep")
      keep(settled[k]);
    else
      take(settled[k], present[k]);
}
