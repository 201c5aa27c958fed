#include "txn/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/parallel.h"
#include "base/paths.h"

std::vector<Operation> ops;
int nops = 0;
std::string txn;

namespace {

std::string temporary_name(const std::string &absolute) {
  std::string name = absolute + tmp_suffix;
  if (name.size() > path_capacity - 1) fail("path too long");
  return name;
}

struct DirClose {
  void operator()(DIR *d) const { closedir(d); }
};

std::string parent_of(const std::string &absolute) {
  return absolute.substr(0, absolute.rfind('/'));
}

// Makes the entries of freshly created directories durable, now or in the
// batch: each lives in the directory above it.
void settle_created(const std::vector<std::string> &created, SyncBatch *batch) {
  for (const std::string &dir : created) {
    if (batch)
      batch->directories.push_back(parent_of(dir));
    else
      sync_parent(dir);
  }
}

// The entry `absolute` changed in its directory: flush it now or later.
void settle_entry(const std::string &absolute, SyncBatch *batch) {
  if (batch)
    batch->directories.push_back(parent_of(absolute));
  else
    sync_parent(absolute);
}

}  // namespace

namespace {

// The directory above the last destination add() checked: the operations of
// one package mostly share their directories, and planning changes nothing
// on disk, so checking the same chain of directories again finds the same.
std::string last_checked_parent;

// The destinations of the operations so far: each may appear once.
std::unordered_set<std::string> destinations;

}  // namespace

void clear_ops() {
  ops.clear();
  nops = 0;
  last_checked_parent.clear();
  destinations.clear();
}

Operation &add(const std::string &path) {
  if (nops == ops_capacity) fail("too many file operations");
  if (!destinations.insert(path).second) fail("conflicting destination %s", path.c_str());
  if (ops.capacity() < static_cast<size_t>(ops_capacity)) ops.reserve(ops_capacity);
  int n = nops++;
  Operation &op = ops.emplace_back();
  op.path = path;
  op.backup = txn + "/backup" + std::to_string(n);
  std::string absolute = ::path(path);
  std::string parent = parent_of(absolute);
  if (parent != last_checked_parent) {
    check_parent(absolute);
    last_checked_parent = parent;
  }
  std::string temporary = temporary_name(absolute);
  struct stat st;
  if (lstat(temporary.c_str(), &st) == 0)
    fail("unmanaged temporary destination exists: %s", temporary.c_str());
  if (lstat(absolute.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      fail("destination is not a regular file/directory: %s", path.c_str());
    op.had_old = 1;
    op.old_mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    fail("cannot inspect %s", path.c_str());
  }
  return op;
}

void check_parent(const std::string &absolute) {
  size_t slash = absolute.rfind('/');
  if (slash == std::string::npos) fail("invalid destination");
  std::string parent = absolute.substr(0, slash);
  for (size_t i = 1; i <= parent.size(); i++) {
    if (i < parent.size() && parent[i] != '/') continue;
    std::string prefix = parent.substr(0, i);
    struct stat st;
    if (lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("symlink/non-directory in destination %s", prefix.c_str());
    } else if (errno != ENOENT) {
      fail("cannot inspect destination");
    }
  }
}

void SyncBatch::flush() {
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  flush_barrier(files, directories, how);
  files.clear();
  directories.clear();
}

void replace(const std::string &source, const std::string &path, uint32_t mode, SyncBatch *batch) {
  std::string absolute = ::path(path);
  check_parent(absolute);
  std::vector<std::string> created;
  mkdirs(parent_of(absolute), &created);
  settle_created(created, batch);
  std::string temporary = temporary_name(absolute);
  struct stat st;
  if (lstat(temporary.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail("unsafe transaction temporary file");
    if (unlink(temporary.c_str()) != 0) fail("remove temporary file");
  }
  copy_file(source, temporary, mode, true, batch ? Flush::later : Flush::now);
  if (rename(temporary.c_str(), absolute.c_str()) != 0)
    fail("rename %s: %s", absolute.c_str(), strerror(errno));
  if (batch) batch->files.push_back(absolute);
  settle_entry(absolute, batch);
}

void replace_by_link(const std::string &source, const std::string &path, uint32_t mode) {
  std::string absolute = ::path(path);
  check_parent(absolute);
  std::string temporary = temporary_name(absolute);
  struct stat st, sst;
  if (lstat(source.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode) || (sst.st_mode & 07777) != mode)
    return replace(source, path, mode);
  if (lstat(temporary.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail("unsafe transaction temporary file");
    if (unlink(temporary.c_str()) != 0) fail("remove temporary file");
  }
  // Already in place under this name (a rename onto another name of the
  // same file would leave the temporary name behind).
  if (lstat(absolute.c_str(), &st) == 0 && st.st_dev == sst.st_dev && st.st_ino == sst.st_ino)
    return sync_parent(absolute);
  // Another file system, or one without links: copy instead.
  if (link(source.c_str(), temporary.c_str()) != 0) return replace(source, path, mode);
  if (rename(temporary.c_str(), absolute.c_str()) != 0)
    fail("rename %s: %s", absolute.c_str(), strerror(errno));
  sync_parent(absolute);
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

void apply_operation(const Operation &op, SyncBatch *batch) {
  std::string absolute = path(op.path);
  if (op.directory) {
    std::vector<std::string> created;
    mkdirs(absolute, &created);
    if (!op.had_old) {
      if (chmod(absolute.c_str(), op.new_mode) != 0)
        fail("directory permissions %s", absolute.c_str());
      // The new bits live in the directory's own inode.
      if (batch)
        batch->directories.push_back(absolute);
      else
        sync_directory(absolute);
    }
    // The directory itself is among `created` when it is new; its parents
    // made on the way need their entries flushed as well.
    if (!created.empty() && created.back() == absolute) created.pop_back();
    settle_created(created, batch);
    settle_entry(absolute, batch);
  } else if (op.remove) {
    if (unlink(absolute.c_str()) != 0 && errno != ENOENT) fail("remove %s", absolute.c_str());
    settle_entry(absolute, batch);
  } else if (batch && op.move_source) {
    // The staged file already holds the content with the right bits; moving
    // it is as atomic as renaming a copy. Across file systems it is copied.
    check_parent(absolute);
    std::vector<std::string> created;
    mkdirs(parent_of(absolute), &created);
    settle_created(created, batch);
    if (rename(op.source.c_str(), absolute.c_str()) != 0) {
      if (errno != EXDEV) fail("rename %s: %s", absolute.c_str(), strerror(errno));
      replace(op.source, op.path, op.new_mode, batch);
      return;
    }
    batch->files.push_back(absolute);
    settle_entry(absolute, batch);
  } else {
    replace(op.source, op.path, op.new_mode, batch);
  }
}
