/* A boot partition of the test's choosing, loaded with LD_PRELOAD.
 *
 * statvfs of a path that ends in "/boot" reports what the real call reports,
 * except that f_frsize becomes BOOT_FRSIZE and f_bavail becomes BOOT_BAVAIL
 * (decimal) when they are set. Every other path is left alone, so that the
 * free-space check of the state directory sees the real file system.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>

static int (*real_statvfs)(const char *, struct statvfs *);

static int is_boot(const char *path) {
  size_t length = strlen(path);
  return length >= 5 && strcmp(path + length - 5, "/boot") == 0;
}

int statvfs(const char *path, struct statvfs *buf) {
  if (real_statvfs == NULL) {
    real_statvfs = (int (*)(const char *, struct statvfs *))dlsym(RTLD_NEXT, "statvfs");
    if (real_statvfs == NULL) abort();
  }
  int result = real_statvfs(path, buf);
  if (result != 0 || !is_boot(path)) return result;
  const char *frsize = getenv("BOOT_FRSIZE");
  const char *bavail = getenv("BOOT_BAVAIL");
  if (frsize != NULL) buf->f_frsize = strtoul(frsize, NULL, 10);
  if (bavail != NULL) buf->f_bavail = strtoull(bavail, NULL, 10);
  return 0;
}

int statvfs64(const char *path, struct statvfs64 *buf) {
  return statvfs(path, (struct statvfs *)buf);
}
