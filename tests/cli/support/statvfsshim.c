/* A file system of the test's choosing for the free-space check, loaded with
 * LD_PRELOAD.
 *
 * statvfs reports what the real call reports, except that f_frsize becomes
 * STATVFS_FRSIZE, f_bavail becomes STATVFS_BAVAIL and the free inodes (f_favail
 * and f_ffree) become STATVFS_FAVAIL (decimal) when they are set; f_files then
 * grows to at least that many. With STATVFS_ERRNO set to a number, the call
 * fails with that errno instead. With STATVFS_SUFFIX set, only paths ending in
 * it are changed (the boot partition's check, say, and not the state
 * directory's).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int (*real_statvfs)(const char *, struct statvfs *);

static int chosen(const char *path) {
  const char *suffix = getenv("STATVFS_SUFFIX");
  if (suffix == NULL) return 1;
  size_t n = strlen(path), m = strlen(suffix);
  return n >= m && strcmp(path + n - m, suffix) == 0;
}

int statvfs(const char *path, struct statvfs *buf) {
  if (!chosen(path)) {
    if (real_statvfs == NULL)
      real_statvfs = (int (*)(const char *, struct statvfs *))dlsym(RTLD_NEXT, "statvfs");
    return real_statvfs(path, buf);
  }
  const char *error = getenv("STATVFS_ERRNO");
  if (error != NULL) {
    errno = atoi(error);
    return -1;
  }
  if (real_statvfs == NULL) {
    real_statvfs = (int (*)(const char *, struct statvfs *))dlsym(RTLD_NEXT, "statvfs");
    if (real_statvfs == NULL) abort();
  }
  int result = real_statvfs(path, buf);
  if (result != 0) return result;
  const char *frsize = getenv("STATVFS_FRSIZE");
  const char *bavail = getenv("STATVFS_BAVAIL");
  const char *favail = getenv("STATVFS_FAVAIL");
  if (frsize != NULL) buf->f_frsize = strtoul(frsize, NULL, 10);
  if (bavail != NULL) buf->f_bavail = strtoull(bavail, NULL, 10);
  if (favail != NULL) {
    buf->f_favail = buf->f_ffree = strtoull(favail, NULL, 10);
    if (buf->f_files < buf->f_favail) buf->f_files = buf->f_favail;
  }
  return 0;
}

int statvfs64(const char *path, struct statvfs64 *buf) {
  return statvfs(path, (struct statvfs *)buf);
}
