/* Fault injection for the command-line tests, loaded with LD_PRELOAD.
 *
 * Counts the calls of the file-system functions named in FAILSHIM_CALLS (a
 * comma-separated list out of unlink, unlinkat, rmdir, rename, renameat and
 * fsync; unlink,unlinkat,rmdir when unset) and makes the call whose number is
 * FAILSHIM_FAIL (counting from 1) fail with EIO without doing anything. With
 * FAILSHIM_FAIL unset or 0 nothing fails, which is how a test learns how many
 * calls a run makes.
 *
 * With FAILSHIM_REPORT set, every counted call appends one line to that file:
 * its number, the function, its path and "EIO" when it was the one made to
 * fail. The file is written as each call happens, so that it is complete
 * whichever way the process ends.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long calls;

/* Whether `name` is one of the comma-separated words of FAILSHIM_CALLS. */
static int selected(const char *name) {
  const char *list = getenv("FAILSHIM_CALLS");
  if (list == NULL) list = "unlink,unlinkat,rmdir";
  size_t length = strlen(name);
  for (const char *p = list; *p;) {
    const char *end = strchr(p, ',');
    size_t word = end ? (size_t)(end - p) : strlen(p);
    if (word == length && strncmp(p, name, length) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static void report(long number, const char *name, const char *path, int failed) {
  const char *file = getenv("FAILSHIM_REPORT");
  if (file == NULL) return;
  int saved = errno;
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[4200];
    int n = snprintf(line, sizeof line, "%ld %s %s%s\n", number, name, path ? path : "-",
                     failed ? " EIO" : "");
    if (n > 0) {
      size_t size = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
      ssize_t ignored = write(fd, line, size);
      (void)ignored;
    }
    close(fd);
  }
  errno = saved;
}

/* Counts one call; returns 1 when this call is to fail (errno is then EIO). */
static int inject(const char *name, const char *path) {
  if (!selected(name)) return 0;
  long number = ++calls;
  const char *fail_at = getenv("FAILSHIM_FAIL");
  int failed = fail_at != NULL && atol(fail_at) == number;
  report(number, name, path, failed);
  if (failed) errno = EIO;
  return failed;
}

static void *next(const char *name) {
  void *real = dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    static const char message[] = "failshim: a function was not found\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    abort();
  }
  return real;
}

int unlink(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("unlink");
  if (inject("unlink", path)) return -1;
  return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))next("unlinkat");
  if (inject("unlinkat", path)) return -1;
  return real(dirfd, path, flags);
}

int rmdir(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("rmdir");
  if (inject("rmdir", path)) return -1;
  return real(path);
}

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))next("rename");
  if (inject("rename", to)) return -1;
  return real(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))next("renameat");
  if (inject("renameat", to)) return -1;
  return real(fromfd, from, tofd, to);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fsync");
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  if (inject("fsync", n > 0 ? target : "-")) return -1;
  return real(fd);
}
