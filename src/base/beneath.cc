#include "base/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/fail.h"
#include "base/paths.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define QUARN_HAVE_OPENAT2 1
#endif

namespace beneath {
namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Descriptors kept at most; beyond that the cache starts over, so that a
// transaction touching thousands of directories stays well within the limit
// of open files: 256, or a quarter of a lower limit.
size_t cache_limit() {
  static const size_t limit = [] {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
      return size_t{256};
    return std::clamp<size_t>(static_cast<size_t>(files.rlim_cur / 4), 8, 256);
  }();
  return limit;
}

struct Cache {
  std::string root;  // the target root the descriptors were opened under
  int root_fd = -1;  // -1: not opened yet
  bool openat2_works = true;
  std::unordered_map<std::string, int> directories;

  void clear() {
    for (auto &[name, fd] : directories)
      if (fd >= 0) close(fd);
    directories.clear();
    if (root_fd >= 0) close(root_fd);
    root_fd = -1;
  }
  ~Cache() { clear(); }
};

Cache cache;

std::string absolute_of(std::string_view relative) {
  std::string out = root;
  out += '/';
  out += relative;
  return out;
}

[[noreturn]] void refuse(std::string_view relative) {
  fail("symlink/non-directory in destination %s", absolute_of(relative).c_str());
}

// The root itself, opened once. Every directory above it and the root must be
// real directories, as for every destination below it; missing ones are
// made when `create` asks for it. -1 when the root does not exist.
int root_directory(bool create, std::vector<std::string> *created) {
  if (cache.root != root) {
    cache.clear();
    cache.root = root;
  }
  if (cache.root_fd >= 0) return cache.root_fd;
  std::string top = root.empty() ? "/" : root;
  for (size_t i = 1; i <= top.size(); i++) {
    if (i < top.size() && top[i] != '/') continue;
    std::string prefix = top.substr(0, i);
    struct stat st;
    if (lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("symlink/non-directory in destination %s", prefix.c_str());
      continue;
    }
    if (errno != ENOENT) fail("cannot inspect destination");
    if (!create) return -1;
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      fail("mkdir %s: %s", prefix.c_str(), strerror(errno));
    if (created) created->push_back(prefix);
  }
  cache.root_fd = open(top.c_str(), directory_flags);
  if (cache.root_fd < 0) fail("cannot inspect destination");
  return cache.root_fd;
}

// Cached answers: a descriptor, `missing` for a directory found not to
// exist (planning asks about each file of a new directory), or `unknown`.
constexpr int missing = -1;
constexpr int unknown = -2;

int cached(const std::string &relative) {
  auto found = cache.directories.find(relative);
  return found == cache.directories.end() ? unknown : found->second;
}

int remember(const std::string &relative, int fd) {
  cache.directories.insert_or_assign(relative, fd);
  return fd;
}

#ifdef QUARN_HAVE_OPENAT2
// The whole path in one call; -1 with errno when it could not be opened.
int open_at_once(int top, const std::string &relative) {
  open_how how{};
  how.flags = directory_flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how));
}
#endif

// One component at a time from the deepest cached directory; creates missing
// components when `created` is given.
int walk(int top, const std::string &relative, std::vector<std::string> *created) {
  int fd = top;
  size_t start = 0;
  // The deepest directory above that is already open.
  for (size_t slash = relative.rfind('/'); slash != std::string::npos && slash > 0;
       slash = relative.rfind('/', slash - 1)) {
    int known = cached(relative.substr(0, slash));
    if (known >= 0) {
      fd = known;
      start = slash + 1;
      break;
    }
  }
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string prefix = relative.substr(0, end);
    std::string component = relative.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    int next = openat(fd, component.c_str(), directory_flags);
    if (next < 0 && errno == ENOENT && created) {
      if (mkdirat(fd, component.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir %s: %s", absolute_of(prefix).c_str(), strerror(errno));
      created->push_back(absolute_of(prefix));
      next = openat(fd, component.c_str(), directory_flags);
    }
    if (next < 0) {
      if (errno == ENOENT) return -1;
      struct stat st;
      if ((errno == ELOOP || errno == ENOTDIR) &&
          fstatat(fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        refuse(prefix);
      fail("cannot inspect destination");
    }
    fd = remember(prefix, next);
  }
  return fd;
}

int resolve(std::string_view path, std::vector<std::string> *created) {
  int top = root_directory(created != nullptr, created);
  if (top < 0) return -1;
  std::string relative(path);
  if (relative.empty()) return top;
  if (relative.size() > path_capacity - 1) fail("path too long");
  int known = cached(relative);
  if (known >= 0 || (known == missing && !created)) return known;
  // Each cached descriptor stays valid until the next top-level lookup.
  if (cache.directories.size() >= cache_limit()) {
    for (auto &[name, fd] : cache.directories)
      if (fd >= 0) close(fd);
    cache.directories.clear();
  }
#ifdef QUARN_HAVE_OPENAT2
  if (cache.openat2_works) {
    int fd = open_at_once(top, relative);
    if (fd >= 0) return remember(relative, fd);
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
      cache.openat2_works = false;  // an older kernel or a filter: walk instead
    else if (errno == ENOENT && !created)
      return remember(relative, missing);  // what comes before it are real directories
    // A link or a non-directory on the way: the walk names it.
  }
#endif
  int fd = walk(top, relative, created);
  return fd < 0 ? remember(relative, missing) : fd;
}

}  // namespace

int directory(std::string_view relative) {
  return resolve(relative, nullptr);
}

int make_directory(std::string_view relative, std::vector<std::string> *created) {
  std::vector<std::string> none;
  return resolve(relative, created ? created : &none);
}

void forget(std::string_view relative) {
  for (auto it = cache.directories.begin(); it != cache.directories.end();) {
    std::string_view name = it->first;
    bool below = name == relative || (name.starts_with(relative) && name.size() > relative.size() &&
                                      name[relative.size()] == '/');
    if (relative.empty() || below) {
      if (it->second >= 0) close(it->second);
      it = cache.directories.erase(it);
    } else {
      ++it;
    }
  }
}

void forget_all() {
  cache.clear();
}

void use_openat2(bool use) {
  cache.clear();
  cache.root.clear();
  cache.openat2_works = use;
}

std::string_view directory_of(std::string_view relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string_view name_of(std::string_view relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

}  // namespace beneath
