/* Fault injection for the crash-consistency tests, loaded with LD_PRELOAD.
 *
 * Counts, in one sequence, the calls of the functions through which quarn
 * changes files: open for writing or creating, write, fwrite, fprintf, fflush,
 * fclose, fsync, fdatasync, fchmod, chmod, mkdir, rename, unlink and rmdir, and
 * their forms relative to a directory descriptor (openat, mkdirat, renameat,
 * unlinkat), which count and log as the plain ones with the full path. Writes to standard input, output and error and the
 * stdio calls on those streams are not counted and never fail, so that a
 * failure line can always be printed. FAULTSHIM_CALLS, a comma-separated list
 * of those names, restricts the counting to some of them (all when unset).
 *
 * FAULTSHIM_AT=n (counting from 1) picks one call, and FAULTSHIM_ACTION says
 * what happens to it:
 *   EIO, ENOSPC  the call fails with that errno without doing anything; fclose
 *                still closes the stream, as after a failed final flush; a
 *                failed fwrite or fprintf also loses what the stream had
 *                buffered (see lose_buffer);
 *   KILL         the process ends with SIGKILL just before the call;
 *   RUN          FAULTSHIM_COMMAND runs (/bin/sh -c, without this library)
 *                just before the call, which then goes ahead: a change made
 *                to the tree at an exact moment, as a racing process would.
 *                Without FAULTSHIM_AT it runs before the first counted call
 *                whose path ends in FAULTSHIM_PATH;
 *   SIGNAL       the signals FAULTSHIM_SIGNALS lists (comma-separated
 *                numbers) are sent to the process, in that order, just before
 *                the call, which then goes ahead: a signal at an exact moment.
 *                Without FAULTSHIM_AT the call is picked as for RUN.
 * Without FAULTSHIM_AT nothing happens, which is how a test counts the calls
 * of a run.
 *
 * FAULTSHIM_ACTION=CORRUPT needs no FAULTSHIM_AT: the first write into a file
 * whose path ends in FAULTSHIM_PATH lands with its first byte flipped, while
 * the call returns what the real write returned, as a disk that silently
 * corrupts data would. Later writes, into that file or any other, are left
 * alone. The call is counted and logged as usual.
 *
 * With FAULTSHIM_LOG set, every counted call appends one line to that file as
 * it happens: its number, the function and the path concerned ("-" when there
 * is none), so that the log is complete however the process ends.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pthread.h>

static long calls;
/* quarn flushes and deletes from several threads: numbering and logging a
 * call happen under one lock, so numbers are unique and the log in order. */
static pthread_mutex_t counting = PTHREAD_MUTEX_INITIALIZER;

static void *next(const char *name) {
  void *real = dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    static const char message[] = "faultshim: a function was not found\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    abort();
  }
  return real;
}

/* Declares real_<name>, the next definition of the function, looked up once. */
#define REAL(name)                           \
  static __typeof__(&name) real_##name;      \
  if (real_##name == NULL) real_##name = (__typeof__(&name))next(#name)

static __typeof__(&write) log_write;
static __typeof__(&open) log_open;

static int selected(const char *name) {
  const char *list = getenv("FAULTSHIM_CALLS");
  if (list == NULL) return 1;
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

static void record(long number, const char *name, const char *path) {
  const char *file = getenv("FAULTSHIM_LOG");
  if (file == NULL) return;
  if (log_open == NULL) log_open = (__typeof__(&open))next("open");
  if (log_write == NULL) log_write = (__typeof__(&write))next("write");
  int fd = log_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%ld %s %s\n", number, name, path ? path : "-");
  if (n > 0) {
    size_t size = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    ssize_t ignored = log_write(fd, line, size);
    (void)ignored;
  }
  close(fd);
}

/* The path behind a descriptor, for the log. */
static const char *fd_path(int fd, char *buffer, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, size - 1);
  if (n <= 0) return "-";
  buffer[n] = 0;
  return buffer;
}

/* FAULTSHIM_COMMAND run by /bin/sh, without this library, to its end. */
static void run_command(void) {
  const char *command = getenv("FAULTSHIM_COMMAND");
  if (command == NULL) return;
  pid_t child = fork();
  if (child == 0) {
    unsetenv("LD_PRELOAD");
    execl("/bin/sh", "sh", "-c", command, (char *)NULL);
    _exit(127);
  }
  int status;
  if (child > 0) waitpid(child, &status, 0);
}

/* FAULTSHIM_SIGNALS sent to this process one after another. Sent to the
 * process rather than the thread, so that a thread that blocks them does not
 * keep them; a thread that does not block them takes each one before kill
 * returns. */
static void send_signals(void) {
  const char *list = getenv("FAULTSHIM_SIGNALS");
  if (list == NULL || *list == 0) {
    static const char message[] = "faultshim: SIGNAL needs FAULTSHIM_SIGNALS\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    abort();
  }
  int saved = errno;
  for (const char *p = list; *p;) {
    char *end;
    long number = strtol(p, &end, 10);
    if (end != p) kill(getpid(), (int)number);
    p = *end == ',' ? end + 1 : end + (*end != 0);
  }
  errno = saved;
}

/* Runs the action that goes before a call and lets the call go ahead: 1 for
 * RUN and SIGNAL, 0 for the others. */
static int act_before_call(const char *action) {
  if (action == NULL) return 0;
  if (strcmp(action, "RUN") == 0) {
    run_command();
    return 1;
  }
  if (strcmp(action, "SIGNAL") == 0) {
    send_signals();
    return 1;
  }
  return 0;
}

/* Without FAULTSHIM_AT, RUN and SIGNAL pick the first counted call whose path
 * ends in FAULTSHIM_PATH. */
static int run_by_path(const char *path) {
  static int ran;
  const char *action = getenv("FAULTSHIM_ACTION");
  const char *suffix = getenv("FAULTSHIM_PATH");
  if (action == NULL || (strcmp(action, "RUN") != 0 && strcmp(action, "SIGNAL") != 0) ||
      suffix == NULL || path == NULL)
    return 0;
  size_t length = strlen(path), wanted = strlen(suffix);
  if (ran || length < wanted || strcmp(path + length - wanted, suffix) != 0) return 0;
  ran = 1;
  return 1;
}

/* Counts one call; returns 1 when the call is to fail, with errno set. */
static int inject(const char *name, const char *path) {
  if (!selected(name)) return 0;
  int saved = errno;
  pthread_mutex_lock(&counting);
  long number = ++calls;
  record(number, name, path);
  pthread_mutex_unlock(&counting);
  const char *at = getenv("FAULTSHIM_AT");
  errno = saved;
  const char *action = getenv("FAULTSHIM_ACTION");
  if (at == NULL && run_by_path(path)) {
    act_before_call(action);
    errno = saved;
    return 0;
  }
  if (at == NULL || atol(at) != number) return 0;
  if (action != NULL && strcmp(action, "KILL") == 0) {
    kill(getpid(), SIGKILL);
    pause();
  }
  if (act_before_call(action)) {
    errno = saved;
    return 0;
  }
  errno = action != NULL && strcmp(action, "ENOSPC") == 0 ? ENOSPC : EIO;
  return 1;
}

static int inject_fd(const char *name, int fd) {
  if (!selected(name)) return 0;
  char buffer[4096];
  return inject(name, fd_path(fd, buffer, sizeof buffer));
}

/* The calls relative to a directory descriptor are counted and logged under
 * the names of their plain forms, with the path they name, so that a test
 * picks a call the same way whichever form the program used. */
static int inject_at(const char *name, int dirfd, const char *path) {
  if (!selected(name)) return 0;
  if (dirfd == AT_FDCWD || path == NULL || path[0] == '/') return inject(name, path);
  char buffer[4096], joined[8300];
  snprintf(joined, sizeof joined, "%s/%s", fd_path(dirfd, buffer, sizeof buffer), path);
  return inject(name, joined);
}

static int standard_stream(FILE *stream) {
  if (stream == NULL) return 1;
  int fd = fileno(stream);
  return fd >= 0 && fd <= 2;
}

static int changes_files(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

/* The mode argument of an open call that creates, 0 for one that does not. */
#define OPEN_MODE(flags)                      \
  mode_t mode = 0;                            \
  if ((flags) & (O_CREAT | O_TMPFILE)) {      \
    va_list arguments;                        \
    va_start(arguments, flags);               \
    mode = (mode_t)va_arg(arguments, int);    \
    va_end(arguments);                        \
  }

int open(const char *path, int flags, ...) {
  REAL(open);
  OPEN_MODE(flags);
  if (changes_files(flags) && inject("open", path)) return -1;
  return real_open(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat);
  OPEN_MODE(flags);
  if (changes_files(flags) && inject_at("open", dirfd, path)) return -1;
  return real_openat(dirfd, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  REAL(open64);
  OPEN_MODE(flags);
  if (changes_files(flags) && inject("open", path)) return -1;
  return real_open64(path, flags, mode);
}

/* Set once the one write that CORRUPT changes has landed. */
static int corrupted;

/* Whether this write is the one CORRUPT changes; claims it when it is. */
static int corrupt_this(int fd, size_t size) {
  const char *action = getenv("FAULTSHIM_ACTION");
  if (action == NULL || strcmp(action, "CORRUPT") != 0 || size == 0) return 0;
  const char *suffix = getenv("FAULTSHIM_PATH");
  if (suffix == NULL || *suffix == 0) {
    static const char message[] = "faultshim: CORRUPT needs FAULTSHIM_PATH\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    abort();
  }
  int saved = errno;
  char buffer[4096];
  const char *path = fd_path(fd, buffer, sizeof buffer);
  size_t length = strlen(path), wanted = strlen(suffix);
  int match = length >= wanted && strcmp(path + length - wanted, suffix) == 0;
  pthread_mutex_lock(&counting);
  match = match && !corrupted;
  if (match) corrupted = 1;
  pthread_mutex_unlock(&counting);
  errno = saved;
  return match;
}

ssize_t write(int fd, const void *data, size_t size) {
  REAL(write);
  if (fd <= 2) return real_write(fd, data, size);
  if (inject_fd("write", fd)) return -1;
  if (!corrupt_this(fd, size)) return real_write(fd, data, size);
  unsigned char *changed = malloc(size);
  if (changed == NULL) abort();
  memcpy(changed, data, size);
  changed[0] ^= 0xFF;
  ssize_t written = real_write(fd, changed, size);
  int saved = errno;
  free(changed);
  if (written <= 0) {
    /* Nothing landed: the next write into the file is the one changed. */
    pthread_mutex_lock(&counting);
    corrupted = 0;
    pthread_mutex_unlock(&counting);
  }
  errno = saved;
  return written;
}

/* What a buffered write meets when the flush it sets off fails: the stream
 * drops its buffer and sets its error indicator, as the C library does when the
 * write below it fails; later flushes succeed again. */
static void lose_buffer(FILE *stream) {
  int saved = errno;
  __fpurge(stream);
  stream->_flags |= _IO_ERR_SEEN;
  errno = saved;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  REAL(fwrite);
  if (!standard_stream(stream) && inject_fd("fwrite", fileno(stream))) {
    lose_buffer(stream);
    return 0;
  }
  return real_fwrite(data, size, count, stream);
}

int fprintf(FILE *stream, const char *format, ...) {
  REAL(vfprintf);
  if (!standard_stream(stream) && inject_fd("fprintf", fileno(stream))) {
    lose_buffer(stream);
    return -1;
  }
  va_list arguments;
  va_start(arguments, format);
  int result = real_vfprintf(stream, format, arguments);
  va_end(arguments);
  return result;
}

int fflush(FILE *stream) {
  REAL(fflush);
  if (!standard_stream(stream) && inject_fd("fflush", fileno(stream))) return EOF;
  return real_fflush(stream);
}

int fclose(FILE *stream) {
  REAL(fclose);
  if (!standard_stream(stream) && inject_fd("fclose", fileno(stream))) {
    int saved = errno;
    real_fclose(stream);
    errno = saved;
    return EOF;
  }
  return real_fclose(stream);
}

int fsync(int fd) {
  REAL(fsync);
  if (inject_fd("fsync", fd)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (inject_fd("fdatasync", fd)) return -1;
  return real_fdatasync(fd);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (inject_fd("fchmod", fd)) return -1;
  return real_fchmod(fd, mode);
}

int chmod(const char *path, mode_t mode) {
  REAL(chmod);
  if (inject("chmod", path)) return -1;
  return real_chmod(path, mode);
}

int mkdir(const char *path, mode_t mode) {
  REAL(mkdir);
  if (inject("mkdir", path)) return -1;
  return real_mkdir(path, mode);
}

int rename(const char *from, const char *to) {
  REAL(rename);
  if (inject("rename", to)) return -1;
  return real_rename(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  REAL(renameat);
  if (inject_at("rename", tofd, to)) return -1;
  return real_renameat(fromfd, from, tofd, to);
}

int unlink(const char *path) {
  REAL(unlink);
  if (inject("unlink", path)) return -1;
  return real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat);
  if (inject_at(flags & AT_REMOVEDIR ? "rmdir" : "unlink", dirfd, path)) return -1;
  return real_unlinkat(dirfd, path, flags);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  REAL(mkdirat);
  if (inject_at("mkdir", dirfd, path)) return -1;
  return real_mkdirat(dirfd, path, mode);
}

int rmdir(const char *path) {
  REAL(rmdir);
  if (inject("rmdir", path)) return -1;
  return real_rmdir(path);
}
