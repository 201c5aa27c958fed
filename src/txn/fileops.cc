#include "txn/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <unordered_set>

#include "base/beneath.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/parallel.h"
#include "base/paths.h"

std::vector<Operation> ops;
int nops = 0;
std::string txn_dir_path;

std::string staging_dir(int i) {
  return txn_dir_path + "/" + staging_prefix + std::to_string(i);
}

std::string staged_file(int i, int k) {
  return staging_dir(i) + "/" + staged_file_prefix + std::to_string(k);
}

namespace {

std::string temporary_name(const std::string &absolute) {
  std::string name = absolute + tmp_suffix;
  if (name.size() > path_capacity - 1) fail("path too long");
  return name;
}

struct DirClose {
  void operator()(DIR *d) const { closedir(d); }
};

// Makes the entries of freshly created directories durable, now or in the
// batch: each lives in the directory above it.
void settle_created(const std::vector<std::string> &created, FlushBatch *batch) {
  for (const std::string &dir : created) {
    if (batch)
      batch->directories.push_back(parent_of(dir));
    else
      sync_parent(dir);
  }
}

// The entry `absolute` changed in its directory: flush it now or later.
void settle_entry(const std::string &absolute, FlushBatch *batch) {
  if (batch)
    batch->directories.push_back(parent_of(absolute));
  else
    sync_parent(absolute);
}

// The same for an entry of the open directory `dir`: flushed through the
// descriptor, the directory the change was made in.
void settle_entry_in(int dir, const std::string &absolute, FlushBatch *batch) {
  if (batch) {
    batch->directories.push_back(parent_of(absolute));
  } else if (fsync(dir) != 0) {
    fail("directory sync %s: %s", parent_of(absolute).c_str(), strerror(errno));
  }
}

// A root-relative destination without a leading slash, as path() takes it.
std::string_view relative_of(const std::string &path) {
  std::string_view relative = path;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  return relative;
}

// What applying finds at a destination must still be what planning saw there:
// nothing, a regular file or a directory. A link swapped in is refused.
void check_destination(int dir, std::string_view name, const std::string &path) {
  struct stat st;
  std::string entry(name);
  if (fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode))
    fail("destination is not a regular file/directory: %s", path.c_str());
}

}  // namespace

namespace {

// The destinations of the operations so far: each may appear once.
std::unordered_set<std::string> destinations;

}  // namespace

void clear_ops() {
  ops.clear();
  nops = 0;
  // Planning of another transaction finds the tree as it is then.
  beneath::forget_all();
  destinations.clear();
}

Operation &add(const std::string &path) {
  if (nops == ops_capacity) fail("too many file operations");
  if (!destinations.insert(path).second) fail("conflicting destination %s", path.c_str());
  if (ops.capacity() < static_cast<size_t>(ops_capacity)) ops.reserve(ops_capacity);
  int n = nops++;
  Operation &op = ops.emplace_back();
  op.path = path;
  op.backup = txn_dir_path + "/" + backup_prefix + std::to_string(n);
  std::string absolute = ::path(path);
  std::string temporary = temporary_name(absolute);
  // The directory is resolved beneath the root without following links; a
  // missing one holds nothing yet.
  std::string_view relative = relative_of(path);
  int dir = beneath::directory(beneath::directory_of(relative));
  if (dir < 0) return op;
  std::string name(beneath::name_of(relative));
  struct stat st;
  if (fstatat(dir, (name + tmp_suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    fail("unmanaged temporary destination exists: %s", temporary.c_str());
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      fail("destination is not a regular file/directory: %s", path.c_str());
    op.had_old = 1;
    op.old_mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    fail("cannot inspect %s", path.c_str());
  }
  return op;
}

namespace {

// A destination's directory, opened (and made where missing) beneath the
// root, its name there, and the name of its temporary beside it, cleared of
// what an interrupted attempt left.
struct Destination {
  std::string absolute;
  std::string name;
  std::string temporary;
  int dir;

  Destination(const std::string &path, FlushBatch *batch) : absolute(::path(path)) {
    temporary_name(absolute);  // refuses a temporary name that is too long
    std::string_view relative = relative_of(path);
    std::vector<std::string> created;
    dir = beneath::make_directory(beneath::directory_of(relative), &created);
    settle_created(created, batch);
    name = beneath::name_of(relative);
    temporary = name + tmp_suffix;
    struct stat st;
    if (fstatat(dir, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) fail("unsafe transaction temporary file");
      if (unlinkat(dir, temporary.c_str(), 0) != 0) fail("remove temporary file");
    }
  }

  // Renames the temporary over the destination and records or flushes that.
  void commit(FlushBatch *batch) const {
    if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
      fail("rename %s: %s", absolute.c_str(), strerror(errno));
    settle_entry_in(dir, absolute, batch);
  }
};

}  // namespace

void replace(const std::string &source, const std::string &path, uint32_t mode, FlushBatch *batch) {
  Destination to(path, batch);
  copy_file_at(source, to.dir, to.temporary, temporary_name(to.absolute), mode,
               batch ? Flush::later : Flush::now);
  if (batch) batch->files.push_back(to.absolute);
  to.commit(batch);
}

void replace_by_link(const std::string &source, const std::string &path, uint32_t mode,
                     FlushBatch *batch) {
  struct stat st, sst;
  if (lstat(source.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode) || (sst.st_mode & 07777) != mode)
    return replace(source, path, mode, batch);
  Destination to(path, batch);
  // Already in place under this name (a rename onto another name of the
  // same file would leave the temporary name behind).
  if (fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == sst.st_dev &&
      st.st_ino == sst.st_ino)
    return settle_entry_in(to.dir, to.absolute, batch);
  // Another file system, or one without links: copy instead.
  if (linkat(AT_FDCWD, source.c_str(), to.dir, to.temporary.c_str(), 0) != 0)
    return replace(source, path, mode, batch);
  to.commit(batch);
}

void remove_tree(const std::string &absolute) {
  struct stat st;
  if (lstat(absolute.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("stat cleanup %s", absolute.c_str());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(absolute.c_str()) != 0) fail("unlink cleanup %s", absolute.c_str());
    return;
  }
  struct Child {
    std::string path;
    bool directory = false;
    bool unknown = false;  // the file system gave no type: lstat it
    int stat_error = 0;
    int unlink_error = 0;
  };
  std::vector<Child> children;
  {
    std::unique_ptr<DIR, DirClose> dir(opendir(absolute.c_str()));
    if (!dir) fail("read cleanup %s", absolute.c_str());
    while (dirent *entry = readdir(dir.get())) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      std::string child = absolute + "/" + entry->d_name;
      if (child.size() > path_capacity - 1) fail("cleanup path too long");
      children.push_back({std::move(child), entry->d_type == DT_DIR, entry->d_type == DT_UNKNOWN});
    }
  }
  // A transaction directory holds backups whose unlink frees their inodes
  // and blocks, thousands of small ones or a few large ones; the freeing
  // happens outside the directory's lock, so several at once overlap.
  // Subdirectories are emptied afterwards, in order.
  parallel_for(
      children.size(),
      [&](size_t i) {
        Child &c = children[i];
        if (c.directory) return;
        struct stat cs;
        if (c.unknown && lstat(c.path.c_str(), &cs) != 0) {
          if (errno != ENOENT) c.stat_error = errno;
          return;
        }
        if (c.unknown && S_ISDIR(cs.st_mode))
          c.directory = true;
        else if (unlink(c.path.c_str()) != 0 && errno != ENOENT)
          c.unlink_error = errno;
      },
      4);
  for (const Child &c : children) {
    if (c.stat_error) fail("stat cleanup %s", c.path.c_str());
    if (c.unlink_error) fail("unlink cleanup %s", c.path.c_str());
    if (c.directory) remove_tree(c.path);
  }
  if (rmdir(absolute.c_str()) != 0) fail("rmdir cleanup %s: %s", absolute.c_str(), strerror(errno));
}

void backup_operation(const Operation &op, bool sync) {
  if (!op.had_old || op.directory) return;
  std::string absolute = path(op.path);
  // Without immediate flushing the backup may simply be a second name for the
  // file: the transaction never writes into an existing file, it renames a new
  // one over it or unlinks it, so the old content stays intact under this
  // name. Across file systems (a boot partition) it is copied.
  if (!sync) {
    struct stat st;
    if (lstat(absolute.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        (st.st_mode & 0777) == op.old_mode && link(absolute.c_str(), op.backup.c_str()) == 0)
      return;
  }
  copy_file(absolute, op.backup, op.old_mode, true, sync ? Flush::now : Flush::later);
}

namespace {

// Removes again, deepest first, the directories an operation made (absolute
// paths, outermost first) before it failed. The journal lists none of the
// parents made on the way, so no rollback would remove those; yet each
// holds an inode and a block of a file system that restoring what the
// transaction replaced there may need. Only empty ones go; the first that
// cannot be removed stays with everything above it. A directory the
// operation was to make is in the journal too: the rollback finds it gone.
void remove_made(const std::vector<std::string> &created) {
  std::string top = root + "/";
  try {
    QuietFailures quiet;
    for (auto made = created.rbegin(); made != created.rend(); ++made) {
      if (!made->starts_with(top)) return;
      std::string_view relative = std::string_view(*made).substr(top.size());
      beneath::forget(relative);
      int dir = beneath::directory(beneath::directory_of(relative));
      std::string name(beneath::name_of(relative));
      if (dir < 0 || unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return;
    }
  } catch (const Failure &) {
    // What stays is an empty directory, as after an interruption.
  }
}

void apply_in(const Operation &op, FlushBatch *batch, std::vector<std::string> &created) {
  std::string absolute = path(op.path);
  std::string_view relative = relative_of(op.path);
  std::string name(beneath::name_of(relative));
  if (op.directory) {
    int dir = beneath::make_directory(relative, &created);
    if (!op.had_old) {
      if (fchmod(dir, op.new_mode) != 0) fail("directory permissions %s", absolute.c_str());
      // The new bits live in the directory's own inode.
      if (batch)
        batch->directories.push_back(absolute);
      else if (fsync(dir) != 0)
        fail("directory sync %s: %s", absolute.c_str(), strerror(errno));
    }
    // The directory itself is among `created` when it is new; its parents
    // made on the way need their entries flushed as well.
    std::vector<std::string> parents = created;
    if (!parents.empty() && parents.back() == absolute) parents.pop_back();
    settle_created(parents, batch);
    settle_entry(absolute, batch);
    return;
  }
  if (op.remove) {
    int dir = beneath::directory(beneath::directory_of(relative));
    if (dir < 0) return;  // its directory is gone, and the file with it
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) fail("remove %s", absolute.c_str());
    settle_entry_in(dir, absolute, batch);
    return;
  }
  // Planning saw nothing, a file or a directory here; the directory is
  // resolved afresh, and anything else found now is refused.
  int dir = beneath::make_directory(beneath::directory_of(relative), &created);
  settle_created(created, batch);
  check_destination(dir, name, op.path);
  if (batch && op.move_source) {
    // The staged file already holds the content with the right bits; moving
    // it is as atomic as renaming a copy. Across file systems it is copied.
    if (renameat(AT_FDCWD, op.source.c_str(), dir, name.c_str()) != 0) {
      if (errno != EXDEV) fail("rename %s: %s", absolute.c_str(), strerror(errno));
      replace(op.source, op.path, op.new_mode, batch);
      return;
    }
    batch->files.push_back(absolute);
    settle_entry_in(dir, absolute, batch);
  } else {
    replace(op.source, op.path, op.new_mode, batch);
  }
}

}  // namespace

void apply_operation(const Operation &op, FlushBatch *batch) {
  std::vector<std::string> created;
  try {
    apply_in(op, batch, created);
  } catch (const Failure &) {
    remove_made(created);
    throw;
  }
}
