#include "txn/plan.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/fail.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/installed_db.h"
#include "repo/repo_config.h"
#include "solver/solve.h"
#include "txn/fileops.h"
#include "txn/kernel.h"

namespace {

// A quick first test of whether a file's path may be one of a few: a bit per
// value of the low bits of its key. Most files of a full system are passed
// over without a byte of their paths read.
class PathFilter {
 public:
  void add(const PackageFile &f) { bits_[slot(f) / 64] |= uint64_t{1} << (slot(f) % 64); }
  bool may_hold(const PackageFile &f) const { return bits_[slot(f) / 64] >> (slot(f) % 64) & 1; }

 private:
  static uint32_t slot(const PackageFile &f) { return f.path_key & 0xffff; }
  uint64_t bits_[1024] = {};
};

// Lookups over the installed and chosen tables, built once per plan.
struct Tables {
  // Path of a file entry -> index in `installed` of the first record listing it
  // as a file.
  std::unordered_map<std::string_view, int> file_owner;
  // Path of a file entry -> first position in `chosen` listing it as a file.
  std::unordered_map<std::string_view, int> first_chosen_file;
  // Operations that make a directory, by destination.
  std::unordered_set<std::string_view> made_directories;

  // Only the paths of the packages that change are ever looked up: the maps
  // hold those, and the tables are scanned once to fill them, so that a
  // change of one package on a full system costs a few lookups per file
  // rather than a map of every installed file.
  Tables() {
    auto filter = std::make_unique<PathFilter>();
    for (int i = 0; i < nchosen; i++) {
      if (chosen[i]->is_installed) continue;
      for (const PackageFile &f : chosen[i]->files) {
        file_owner.emplace(f.path, -1);
        filter->add(f);
        if (!f.directory) first_chosen_file.emplace(f.path, -1);
      }
    }
    for (int r = 0; r < ninstalled; r++)
      for (const PackageFile &f : installed[r]->files)
        if (!f.directory && filter->may_hold(f)) note_first(file_owner, f.path, r);
    for (int i = 0; i < nchosen; i++)
      for (const PackageFile &f : chosen[i]->files)
        if (!f.directory && filter->may_hold(f)) note_first(first_chosen_file, f.path, i);
    std::erase_if(file_owner, [](const auto &entry) { return entry.second < 0; });
    std::erase_if(first_chosen_file, [](const auto &entry) { return entry.second < 0; });
  }

  static void note_first(std::unordered_map<std::string_view, int> &map, std::string_view path,
                         int position) {
    auto found = map.find(path);
    if (found != map.end() && found->second < 0) found->second = position;
  }
};

const PackageFile *find_file(const Package *p, std::string_view path) {
  if (!p) return nullptr;
  for (const PackageFile &f : p->files)
    if (f.path == path) return &f;
  return nullptr;
}

struct Planner {
  Tables tables;
  PlanCounters counters;

  void append(const std::string &target, const PackageFile &f, int i, int k) {
    // Packages of one plan may share a directory: it is made once.
    if (f.directory && tables.made_directories.count(target)) return;
    Operation &op = add(target);
    op.new_mode = f.mode;
    op.new_size = static_cast<uint64_t>(f.size);
    op.directory = f.directory;
    op.source = staged_file(i, k);
    if (op.directory) tables.made_directories.insert(op.path);
    if (op.had_old && !op.directory) {
      struct stat st;
      if (lstat(path(op.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        fail("invalid existing file");
      counters.staging_bytes += static_cast<uint64_t>(st.st_size);
      counters.staging_files++;  // its backup
    }
  }

  // Something exists at f's path and f is a configuration file.
  void config_rule(const PackageFile &f, const Package *old, int i, int k) {
    std::string existing = sha_file(path(f.path));
    const PackageFile *before = find_file(old, f.path);
    if (before && existing == before->sha256) {
      append(f.path, f, i, k);
      return;
    }
    if (existing == f.sha256) return;
    if (f.path.size() + 10 > 511) fail("config path too long");
    std::string companion = f.path + config_companion_suffix;
    std::string absolute = path(companion);
    struct stat st;
    if (lstat(absolute.c_str(), &st) != 0) {
      append(companion, f, i, k);
      return;
    }
    if (S_ISREG(st.st_mode) && sha_file(absolute) == f.sha256) return;
    // The way out, before the refusal: "quarn config" settles a regular
    // companion of an installed configuration file, and nothing else.
    if (S_ISREG(st.st_mode) && before && before->config)
      fprintf(stderr,
              "Settle %s first: quarn config keep %s keeps the edited file, "
              "quarn config take %s the new version\n",
              companion.c_str(), f.path.c_str(), f.path.c_str());
    else
      fprintf(stderr, "Move %s out of the way first: quarn config cannot settle it\n",
              companion.c_str());
    fail("config companion exists: %s", companion.c_str());
  }

  void plan_file(const Package &p, const Package *old, const PackageFile &f, int i, int k) {
    counters.staging_bytes += static_cast<uint64_t>(f.size);
    if (!f.directory) counters.staging_files++;  // its staged copy
    bool owned = false;
    auto owner = tables.file_owner.find(f.path);
    if (owner != tables.file_owner.end()) {
      const Package &holder = *installed[owner->second];
      if (holder.name != p.name) fail("file %s belongs to %s", f.path.c_str(), holder.name.c_str());
      owned = true;
    }
    if (!f.directory) {
      auto first = tables.first_chosen_file.find(f.path);
      if (first != tables.first_chosen_file.end() && first->second < i)
        fail("file ownership conflict %s", f.path.c_str());
    }
    std::string absolute = path(f.path);
    struct stat st;
    if (lstat(absolute.c_str(), &st) != 0) {
      append(f.path, f, i, k);  // add() reports anything but a missing object
      return;
    }
    if (f.directory) {
      if (!S_ISDIR(st.st_mode)) fail("destination type conflict: %s", f.path.c_str());
      // A directory has no content to keep: the configuration rule is for files.
      append(f.path, f, i, k);
      return;
    }
    if (!S_ISREG(st.st_mode)) fail("destination type conflict: %s", f.path.c_str());
    if (owned) {
      if (f.config)
        config_rule(f, old, i, k);
      else
        append(f.path, f, i, k);
    } else if (f.config) {
      config_rule(f, old, i, k);
    } else if (p.kind == "kernel") {
      if (sha_file(absolute) != f.sha256)
        fail("retained kernel content mismatch: %s", f.path.c_str());
      append(f.path, f, i, k);
    } else {
      fail("unmanaged destination exists: %s", f.path.c_str());
    }
  }

  void changed_packages() {
    for (int i = 0; i < nchosen; i++) {
      const Package &p = *chosen[i];
      if (p.is_installed) continue;
      int o = find_installed(p.name);
      const Package *old = o >= 0 ? installed[o] : nullptr;
      const char *label;
      if (old && package_same(*old, p)) {
        if (!p.reinstall) continue;
        label = "Reinstall";
      } else {
        label = p.reinstall ? "Reinstall" : old ? "Upgrade" : "Install";
      }
      fprintf(stderr, "%s %s %s (%s)\n", label, p.name.c_str(), p.version.c_str(),
              repos[p.repository].id.c_str());
      counters.changes++;
      counters.download_bytes += p.size;
      counters.staging_files += 2;  // the archive and its staging directory
      if (p.kind == "kernel") plan_kernel(p, i);
      for (int k = 0; k < p.nfiles; k++) plan_file(p, old, p.files[k], i, k);
    }
  }

  void removals() {
    // The first chosen record of each name.
    std::unordered_map<std::string_view, const Package *> chosen_by_name;
    for (int i = 0; i < nchosen; i++) chosen_by_name.emplace(chosen[i]->name, chosen[i]);
    for (int r = 0; r < ninstalled; r++) {
      const Package &old = *installed[r];
      auto found = chosen_by_name.find(old.name);
      const Package *next = found == chosen_by_name.end() ? nullptr : found->second;
      if (next == &old) continue;
      if (!next) {
        fprintf(stderr, "Remove %s %s\n", old.name.c_str(), old.version.c_str());
        counters.changes++;
      }
      if (old.kind == "kernel") continue;
      std::unordered_set<std::string_view> kept;
      if (next)
        for (const PackageFile &f : next->files) kept.insert(f.path);
      for (const PackageFile &g : old.files) {
        if (g.directory || kept.count(g.path)) continue;
        std::string absolute = path(g.path);
        struct stat st;
        // No package owns a companion: it stays, edited file or not.
        if (g.config && lstat((absolute + config_companion_suffix).c_str(), &st) == 0)
          fprintf(stderr, "Leave unmerged config %s%s\n", g.path.c_str(), config_companion_suffix);
        if (lstat(absolute.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;
          fail("inspect removal");
        }
        if (g.config && sha_file(absolute) != g.sha256) {
          fprintf(stderr, "Preserve modified config %s\n", g.path.c_str());
          continue;
        }
        Operation &op = add(g.path);
        op.remove = 1;
        counters.staging_bytes += static_cast<uint64_t>(st.st_size);
        counters.staging_files++;  // its backup
      }
    }
  }
};

}  // namespace

namespace {

// A file the plan writes cannot also be a directory above another planned
// destination: applying would fail half-way, and so would undoing it. Files
// and directories that already exist were checked against each planned
// destination when it was added; this catches the pairs that exist only in
// the plan, from one package or from two.
void refuse_destinations_below_files() {
  std::unordered_set<std::string_view> files;
  for (int n = 0; n < nops; n++)
    if (!ops[n].directory && !ops[n].remove) files.insert(ops[n].path);
  for (int n = 0; n < nops; n++) {
    std::string_view path = ops[n].path;
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
      if (files.count(path.substr(0, slash)))
        fail("destination below a planned file: %s", ops[n].path.c_str());
  }
}

}  // namespace

PlanCounters plan_operations() {
  Planner planner;
  planner.changed_packages();
  planner.removals();
  if (kernel_pending) add_boot_operations();
  refuse_destinations_below_files();
  return planner.counters;
}
