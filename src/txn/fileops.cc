#include "txn/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/paths.h"

Operation ops[ops_capacity];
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

}  // namespace

void clear_ops() {
  for (int i = 0; i < nops; i++) ops[i] = Operation{};
  nops = 0;
}

Operation &add(const std::string &path) {
  if (nops == ops_capacity) fail("too many file operations");
  for (int i = 0; i < nops; i++)
    if (ops[i].path == path) fail("conflicting destination %s", path.c_str());
  int n = nops++;
  Operation &op = ops[n];
  op = Operation{};
  op.path = path;
  op.backup = txn + "/backup" + std::to_string(n);
  std::string absolute = ::path(path);
  check_parent(absolute);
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

void replace(const std::string &source, const std::string &path, uint32_t mode) {
  std::string absolute = ::path(path);
  check_parent(absolute);
  mkdirs(absolute.substr(0, absolute.rfind('/')));
  std::string temporary = temporary_name(absolute);
  struct stat st;
  if (lstat(temporary.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail("unsafe transaction temporary file");
    if (unlink(temporary.c_str()) != 0) fail("remove temporary file");
  }
  copy_file(source, temporary, mode, true);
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
  {
    std::unique_ptr<DIR, DirClose> dir(opendir(absolute.c_str()));
    if (!dir) fail("read cleanup %s", absolute.c_str());
    while (dirent *entry = readdir(dir.get())) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      std::string child = absolute + "/" + entry->d_name;
      if (child.size() > path_capacity - 1) fail("cleanup path too long");
      remove_tree(child);
    }
  }
  if (rmdir(absolute.c_str()) != 0) fail("rmdir cleanup %s: %s", absolute.c_str(), strerror(errno));
}

void backup_operation(const Operation &op) {
  if (!op.had_old || op.directory) return;
  copy_file(path(op.path), op.backup, op.old_mode, true);
}

void apply_operation(const Operation &op) {
  std::string absolute = path(op.path);
  if (op.directory) {
    mkdirs(absolute);
    if (!op.had_old && chmod(absolute.c_str(), op.new_mode) != 0)
      fail("directory permissions %s", absolute.c_str());
    sync_parent(absolute);
  } else if (op.remove) {
    if (unlink(absolute.c_str()) != 0 && errno != ENOENT) fail("remove %s", absolute.c_str());
    sync_parent(absolute);
  } else {
    replace(op.source, op.path, op.new_mode);
  }
}
