/* File-system call recorder for the power-loss tests, loaded with LD_PRELOAD.
 *
 * Appends one line to the file named by FSLOG_FILE for every call that the
 * program makes on a path below FSLOG_ROOT (or on a descriptor opened there)
 * and that changes the file system or its durability: open/openat/creat (any
 * flags, so that a later fsync on the descriptor can be attributed), write,
 * pwrite, writev, ftruncate, fsync, fdatasync, close, rename/renameat,
 * unlink/unlinkat, mkdir/mkdirat, rmdir, chmod/fchmod/fchmodat, and the calls
 * that must never happen there (symlink, dup of a tracked descriptor, a shared
 * writable mmap of one); link is logged as a second name for an inode.
 *
 * Several file systems may be mounted below the root. Calls name what they
 * change by path (a descriptor by the path it was opened at), never by inode
 * number, which two file systems may share; a rename or link from one to
 * another fails (EXDEV) and changes nothing, so it is not logged.
 *
 * Buffered streams: the C library writes a stream's buffer through its own
 * internal write, which LD_PRELOAD cannot interpose, so the write() hook never
 * sees the bytes of fputs, fprintf, fwrite or fputc. Instead every stream on a
 * tracked descriptor (fopen, fdopen) is marked with a "stream" line, and the
 * file's whole content is recorded ("snap") after each fflush and before the
 * closing of fclose, which itself closes the descriptor inside the library and
 * is therefore logged here as a close. The same "snap" of the whole content and
 * bits is also recorded just before every fsync, fdatasync and close of a
 * writable tracked descriptor, read back through /proc/self/fd: for a stream
 * it carries the bytes the hooks could not see; for a plain descriptor it lets
 * the replay check that no write went unseen.
 *
 * Lines are tab-separated: pid, call, fields; paths are absolute, data is hex.
 * The logger's own I/O uses raw system calls on a descriptor at 1000 or above,
 * so that it neither recurses into its hooks nor shows up in the log. A call is
 * logged after it returned successfully; failed calls change nothing.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <pthread.h>

#define MAX_FDS 4096
#define PATH_BYTES 4096

static int log_fd = -1;
static char root[PATH_BYTES];
static size_t root_length;

/* What the logger knows about a descriptor opened below the root. */
struct tracked {
  int used;
  int writable;
  char *path;
};
static struct tracked fds[MAX_FDS];

static void *next(const char *name) {
  void *real = dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    static const char message[] = "fslog: a function was not found\n";
    syscall(SYS_write, 2, message, sizeof message - 1);
    abort();
  }
  return real;
}

/* Every hook holds one lock from start to return, so that calls from several
 * threads are logged one at a time, in an order in which they happened, and
 * a descriptor closed by one thread and reused by another is never confused.
 * The lock is recursive: a hook may call into another through the library. */
static pthread_mutex_t serial = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static void release(int *held) {
  if (*held == 0) pthread_mutex_unlock(&serial);
}

#define REAL(name)                                                            \
  __attribute__((cleanup(release))) int held_##name = pthread_mutex_lock(&serial); \
  static __typeof__(&name) real_##name;                                       \
  if (real_##name == NULL) real_##name = (__typeof__(&name))next(#name)

__attribute__((constructor)) static void start(void) {
  const char *file = getenv("FSLOG_FILE");
  const char *top = getenv("FSLOG_ROOT");
  if (file == NULL || top == NULL || strlen(top) >= sizeof root) return;
  long fd = syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  long high = syscall(SYS_fcntl, (int)fd, F_DUPFD_CLOEXEC, 1000);
  syscall(SYS_close, (int)fd);
  if (high < 0) return;
  log_fd = (int)high;
  strcpy(root, top);
  root_length = strlen(root);
  while (root_length > 1 && root[root_length - 1] == '/') root[--root_length] = 0;
}

/* One log line, built in a growing heap buffer and written with one append. */
struct line {
  char *text;
  size_t length, capacity;
};

static void put(struct line *l, const char *data, size_t n) {
  if (l->length + n + 2 > l->capacity) {
    size_t capacity = (l->length + n + 2) * 2;
    char *grown = realloc(l->text, capacity);
    if (grown == NULL) abort();
    l->text = grown;
    l->capacity = capacity;
  }
  memcpy(l->text + l->length, data, n);
  l->length += n;
}

static void put_text(struct line *l, const char *s) { put(l, s, strlen(s)); }

static void put_field(struct line *l, const char *s) {
  put(l, "\t", 1);
  put_text(l, s);
}

static void put_number(struct line *l, long long value) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "\t%lld", value);
  put_text(l, buffer);
}

static void put_hex(struct line *l, const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  put(l, "\t", 1);
  const unsigned char *bytes = data;
  char chunk[512];
  size_t used = 0;
  for (size_t i = 0; i < n; i++) {
    chunk[used++] = digits[bytes[i] >> 4];
    chunk[used++] = digits[bytes[i] & 15];
    if (used == sizeof chunk) {
      put(l, chunk, used);
      used = 0;
    }
  }
  put(l, chunk, used);
}

static struct line begin(const char *call) {
  struct line l = {0};
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%ld\t", (long)syscall(SYS_getpid));
  put_text(&l, buffer);
  put_text(&l, call);
  return l;
}

static void finish(struct line *l) {
  put(l, "\n", 1);
  size_t done = 0;
  while (done < l->length) {
    long n = syscall(SYS_write, log_fd, l->text + done, l->length - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  free(l->text);
}

/* The absolute, slash-normalised form of a path relative to dirfd; 0 if it
 * cannot be formed. Symbolic links are not resolved: none exist below the
 * root, and the program refuses to follow any. */
static int absolute(int dirfd, const char *path, char *out) {
  char joined[PATH_BYTES * 2];
  if (path == NULL) return 0;
  if (path[0] == '/') {
    if (strlen(path) >= sizeof joined) return 0;
    strcpy(joined, path);
  } else {
    char base[PATH_BYTES];
    if (dirfd == AT_FDCWD) {
      if (syscall(SYS_getcwd, base, sizeof base) < 0) return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      long n = syscall(SYS_readlinkat, AT_FDCWD, link, base, sizeof base - 1);
      if (n <= 0) return 0;
      base[n] = 0;
    }
    if (strlen(base) + strlen(path) + 2 >= sizeof joined) return 0;
    size_t length = strlen(base);
    memcpy(joined, base, length);
    joined[length] = '/';
    strcpy(joined + length + 1, path);
  }
  size_t o = 0;
  for (size_t i = 0; joined[i]; i++) {
    if (joined[i] == '/' && o > 0 && out[o - 1] == '/') continue;
    if (o + 1 >= PATH_BYTES) return 0;
    out[o++] = joined[i];
  }
  while (o > 1 && out[o - 1] == '/') o--;
  out[o] = 0;
  return 1;
}

static int below_root(const char *path) {
  return log_fd >= 0 && strncmp(path, root, root_length) == 0 &&
         (path[root_length] == 0 || path[root_length] == '/');
}

/* The absolute path of a call's argument when it lies below the root. */
static int watched(int dirfd, const char *path, char *out) {
  int saved = errno;
  int result = log_fd >= 0 && absolute(dirfd, path, out) && below_root(out);
  errno = saved;
  return result;
}

static int is_tracked(int fd) { return log_fd >= 0 && fd >= 0 && fd < MAX_FDS && fds[fd].used; }

static void untrack(int fd) {
  if (fd < 0 || fd >= MAX_FDS || !fds[fd].used) return;
  free(fds[fd].path);
  fds[fd].used = 0;
}

static int exists(const char *path) {
  struct stat st;
  return syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/* Logs a successful open of `path` as descriptor fd. */
static void opened(int fd, const char *path, int flags, int existed) {
  if (fd < 0 || fd >= MAX_FDS) return;
  int saved = errno;
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) != 0) memset(&st, 0, sizeof st);
  untrack(fd);
  fds[fd].used = 1;
  fds[fd].writable = (flags & O_ACCMODE) != O_RDONLY;
  fds[fd].path = strdup(path);
  struct line l = begin("open");
  put_number(&l, fd);
  put_number(&l, flags);
  put_number(&l, (flags & O_CREAT) && !existed);
  put_number(&l, (long long)st.st_ino);
  put_number(&l, st.st_mode);
  put_field(&l, path);
  finish(&l);
  errno = saved;
}

/* Records the whole content and bits of a writable tracked file. */
static void snap(int fd) {
  if (!is_tracked(fd) || !fds[fd].writable) return;
  int saved = errno;
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    long in = syscall(SYS_openat, AT_FDCWD, link, O_RDONLY | O_CLOEXEC);
    struct line l = begin("snap");
    put_number(&l, fd);
    put_number(&l, st.st_mode);
    if (in >= 0) {
      size_t size = (size_t)st.st_size, got = 0;
      char *data = malloc(size + 1);
      if (data == NULL) abort();
      while (got < size) {
        long n = syscall(SYS_pread64, (int)in, data + got, size - got, (off_t)got);
        if (n <= 0) break;
        got += (size_t)n;
      }
      syscall(SYS_close, (int)in);
      put_hex(&l, data, got);
      free(data);
    } else {
      put_field(&l, "unreadable");
    }
    finish(&l);
  }
  errno = saved;
}

static void log_path(const char *call, const char *path, long long number, int with_number) {
  struct line l = begin(call);
  put_field(&l, path);
  if (with_number) put_number(&l, number);
  finish(&l);
}

static void log_fd_call(const char *call, int fd) {
  struct line l = begin(call);
  put_number(&l, fd);
  finish(&l);
}

static mode_t mode_of(const char *path) {
  struct stat st;
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode;
}

static void log_write(int fd, long long offset, const void *data, size_t n) {
  struct line l = begin("write");
  put_number(&l, fd);
  put_number(&l, offset);
  put_hex(&l, data, n);
  finish(&l);
}

/* Opening. */

#define OPEN_BODY(real_call, dirfd)                                        \
  mode_t mode = 0;                                                         \
  if (flags & (O_CREAT | O_TMPFILE)) {                                     \
    va_list arguments;                                                     \
    va_start(arguments, flags);                                            \
    mode = (mode_t)va_arg(arguments, int);                                 \
    va_end(arguments);                                                     \
  }                                                                        \
  char where[PATH_BYTES];                                                  \
  int watch = watched(dirfd, path, where);                                 \
  int existed = watch ? exists(where) : 1;                                 \
  int fd = real_call;                                                      \
  if (watch && fd >= 0) opened(fd, where, flags, existed);                 \
  return fd

int open(const char *path, int flags, ...) {
  REAL(open);
  OPEN_BODY(real_open(path, flags, mode), AT_FDCWD);
}

int open64(const char *path, int flags, ...) {
  REAL(open64);
  OPEN_BODY(real_open64(path, flags, mode), AT_FDCWD);
}

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat);
  OPEN_BODY(real_openat(dirfd, path, flags, mode), dirfd);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  REAL(openat64);
  OPEN_BODY(real_openat64(dirfd, path, flags, mode), dirfd);
}

/* The fortified entry points that _FORTIFY_SOURCE builds call instead. */
int __open_2(const char *path, int flags) {
  REAL(__open_2);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int existed = watch ? exists(where) : 1;
  int fd = real___open_2(path, flags);
  if (watch && fd >= 0) opened(fd, where, flags, existed);
  return fd;
}

int __open64_2(const char *path, int flags) {
  REAL(__open64_2);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int existed = watch ? exists(where) : 1;
  int fd = real___open64_2(path, flags);
  if (watch && fd >= 0) opened(fd, where, flags, existed);
  return fd;
}

int __openat_2(int dirfd, const char *path, int flags) {
  REAL(__openat_2);
  char where[PATH_BYTES];
  int watch = watched(dirfd, path, where);
  int existed = watch ? exists(where) : 1;
  int fd = real___openat_2(dirfd, path, flags);
  if (watch && fd >= 0) opened(fd, where, flags, existed);
  return fd;
}

int creat(const char *path, mode_t mode) {
  REAL(creat);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int existed = watch ? exists(where) : 1;
  int fd = real_creat(path, mode);
  if (watch && fd >= 0) opened(fd, where, O_WRONLY | O_CREAT | O_TRUNC, existed);
  return fd;
}

int creat64(const char *path, mode_t mode) {
  REAL(creat64);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int existed = watch ? exists(where) : 1;
  int fd = real_creat64(path, mode);
  if (watch && fd >= 0) opened(fd, where, O_WRONLY | O_CREAT | O_TRUNC, existed);
  return fd;
}

/* Streams. */

static int stream_flags(const char *mode) {
  int flags = mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_CREAT | (mode[0] == 'w' ? O_TRUNC : O_APPEND);
  if (strchr(mode, '+')) flags = (flags & ~O_ACCMODE) | O_RDWR;
  return flags;
}

static void mark_stream(FILE *stream) {
  if (stream == NULL) return;
  int fd = fileno(stream);
  if (is_tracked(fd)) log_fd_call("stream", fd);
}

static FILE *open_stream(FILE *(*real)(const char *, const char *), const char *path,
                         const char *mode) {
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int existed = watch ? exists(where) : 1;
  FILE *stream = real(path, mode);
  if (watch && stream != NULL) {
    opened(fileno(stream), where, stream_flags(mode), existed);
    mark_stream(stream);
  }
  return stream;
}

FILE *fopen(const char *path, const char *mode) {
  REAL(fopen);
  return open_stream(real_fopen, path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  REAL(fopen64);
  return open_stream(real_fopen64, path, mode);
}

FILE *fdopen(int fd, const char *mode) {
  REAL(fdopen);
  FILE *stream = real_fdopen(fd, mode);
  mark_stream(stream);
  return stream;
}

int fflush(FILE *stream) {
  REAL(fflush);
  int result = real_fflush(stream);
  if (stream != NULL) snap(fileno(stream));
  return result;
}

int fclose(FILE *stream) {
  REAL(fclose);
  REAL(fflush);
  int fd = fileno(stream);
  if (!is_tracked(fd)) return real_fclose(stream);
  real_fflush(stream);
  snap(fd);
  int result = real_fclose(stream);
  int saved = errno;
  log_fd_call("close", fd);
  untrack(fd);
  errno = saved;
  return result;
}

/* Writing through descriptors. */

ssize_t write(int fd, const void *data, size_t size) {
  REAL(write);
  ssize_t n = real_write(fd, data, size);
  if (n > 0 && is_tracked(fd)) {
    int saved = errno;
    long long end = syscall(SYS_lseek, fd, 0, SEEK_CUR);
    log_write(fd, end - n, data, (size_t)n);
    errno = saved;
  }
  return n;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite);
  ssize_t n = real_pwrite(fd, data, size, offset);
  if (n > 0 && is_tracked(fd)) log_write(fd, offset, data, (size_t)n);
  return n;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite64);
  ssize_t n = real_pwrite64(fd, data, size, offset);
  if (n > 0 && is_tracked(fd)) log_write(fd, offset, data, (size_t)n);
  return n;
}

ssize_t writev(int fd, const struct iovec *vector, int count) {
  REAL(writev);
  ssize_t n = real_writev(fd, vector, count);
  if (n > 0 && is_tracked(fd)) {
    int saved = errno;
    long long offset = syscall(SYS_lseek, fd, 0, SEEK_CUR) - n;
    size_t left = (size_t)n;
    for (int i = 0; i < count && left > 0; i++) {
      size_t part = vector[i].iov_len < left ? vector[i].iov_len : left;
      log_write(fd, offset, vector[i].iov_base, part);
      offset += (long long)part;
      left -= part;
    }
    errno = saved;
  }
  return n;
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  int result = real_ftruncate(fd, length);
  if (result == 0 && is_tracked(fd)) {
    struct line l = begin("truncate");
    put_number(&l, fd);
    put_number(&l, length);
    finish(&l);
  }
  return result;
}

int ftruncate64(int fd, off_t length) {
  REAL(ftruncate64);
  int result = real_ftruncate64(fd, length);
  if (result == 0 && is_tracked(fd)) {
    struct line l = begin("truncate");
    put_number(&l, fd);
    put_number(&l, length);
    finish(&l);
  }
  return result;
}

/* A descriptor the program opened without a hook seeing it (openat2 has no
 * library function, so it is reached through syscall()): logged as opened,
 * read-only, when it lies below the root, the first time a call uses it. */
static void adopt(int fd) {
  if (log_fd < 0 || fd < 0 || fd >= MAX_FDS || is_tracked(fd)) return;
  int saved = errno;
  char link[64], where[PATH_BYTES];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, where, sizeof where - 1);
  if (n > 0) {
    where[n] = 0;
    if (below_root(where)) opened(fd, where, O_RDONLY, 1);
  }
  errno = saved;
}

int fsync(int fd) {
  REAL(fsync);
  adopt(fd);
  snap(fd);
  int result = real_fsync(fd);
  if (result == 0 && is_tracked(fd)) log_fd_call("fsync", fd);
  return result;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  snap(fd);
  int result = real_fdatasync(fd);
  if (result == 0 && is_tracked(fd)) log_fd_call("fdatasync", fd);
  return result;
}

void sync(void) {
  REAL(sync);
  real_sync();
  if (log_fd >= 0) log_fd_call("syncall", -1);
}

/* syncfs makes only the descriptor's file system durable: the line carries
 * its device, which the replay matches against the devices of the root's
 * mount points. */
int syncfs(int fd) {
  REAL(syncfs);
  int result = real_syncfs(fd);
  if (result == 0 && log_fd >= 0) {
    int saved = errno;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0) memset(&st, 0, sizeof st);
    struct line l = begin("syncfs");
    put_number(&l, fd);
    put_number(&l, (long long)st.st_dev);
    finish(&l);
    errno = saved;
  }
  return result;
}

int close(int fd) {
  REAL(close);
  if (log_fd >= 0 && fd == log_fd) {
    errno = EBADF;  // the log's descriptor is not the program's to close
    return -1;
  }
  int tracked = is_tracked(fd);
  if (tracked) snap(fd);
  int result = real_close(fd);
  if (tracked) {
    int saved = errno;
    log_fd_call("close", fd);
    untrack(fd);
    errno = saved;
  }
  return result;
}

/* Descriptors that would alias a tracked one are reported: the replay refuses them. */
int dup(int fd) {
  REAL(dup);
  int result = real_dup(fd);
  if (result >= 0 && is_tracked(fd)) log_fd_call("dup", fd);
  return result;
}

int dup2(int fd, int to) {
  REAL(dup2);
  int result = real_dup2(fd, to);
  if (result >= 0 && (is_tracked(fd) || is_tracked(to))) log_fd_call("dup", fd);
  return result;
}

int dup3(int fd, int to, int flags) {
  REAL(dup3);
  int result = real_dup3(fd, to, flags);
  if (result >= 0 && (is_tracked(fd) || is_tracked(to))) log_fd_call("dup", fd);
  return result;
}

/* Names. */

/* A call that names two paths: a rename, or a link (a second name for an
 * existing inode); both are logged with the two absolute paths. */
#define TWO_NAME_BODY(call, real_call, olddir, from, newdir, to)                 \
  char source[PATH_BYTES], destination[PATH_BYTES];                             \
  int watch_from = watched(olddir, from, source);                               \
  int watch_to = watched(newdir, to, destination);                              \
  int result = real_call;                                                       \
  if (result == 0 && (watch_from || watch_to)) {                                \
    int saved = errno;                                                          \
    if (!watch_from) absolute(olddir, from, source);                            \
    if (!watch_to) absolute(newdir, to, destination);                           \
    struct line l = begin(call);                                                \
    put_field(&l, source);                                                      \
    put_field(&l, destination);                                                 \
    finish(&l);                                                                 \
    errno = saved;                                                              \
  }                                                                             \
  return result

#define RENAME_BODY(real_call, olddir, newdir) \
  TWO_NAME_BODY("rename", real_call, olddir, from, newdir, to)

int rename(const char *from, const char *to) {
  REAL(rename);
  RENAME_BODY(real_rename(from, to), AT_FDCWD, AT_FDCWD);
}

int renameat(int olddir, const char *from, int newdir, const char *to) {
  REAL(renameat);
  RENAME_BODY(real_renameat(olddir, from, newdir, to), olddir, newdir);
}

int renameat2(int olddir, const char *from, int newdir, const char *to, unsigned int flags) {
  REAL(renameat2);
  if (flags != 0) {
    char a[PATH_BYTES], b[PATH_BYTES];
    if (watched(olddir, from, a) || watched(newdir, to, b)) log_path("unsupported", "renameat2", flags, 1);
  }
  RENAME_BODY(real_renameat2(olddir, from, newdir, to, flags), olddir, newdir);
}

int unlink(const char *path) {
  REAL(unlink);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int result = real_unlink(path);
  if (result == 0 && watch) log_path("unlink", where, 0, 0);
  return result;
}

int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat);
  char where[PATH_BYTES];
  int watch = watched(dirfd, path, where);
  int result = real_unlinkat(dirfd, path, flags);
  if (result == 0 && watch) log_path(flags & AT_REMOVEDIR ? "rmdir" : "unlink", where, 0, 0);
  return result;
}

int rmdir(const char *path) {
  REAL(rmdir);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int result = real_rmdir(path);
  if (result == 0 && watch) log_path("rmdir", where, 0, 0);
  return result;
}

int mkdir(const char *path, mode_t mode) {
  REAL(mkdir);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int result = real_mkdir(path, mode);
  if (result == 0 && watch) log_path("mkdir", where, mode_of(where), 1);
  return result;
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  REAL(mkdirat);
  char where[PATH_BYTES];
  int watch = watched(dirfd, path, where);
  int result = real_mkdirat(dirfd, path, mode);
  if (result == 0 && watch) log_path("mkdir", where, mode_of(where), 1);
  return result;
}

/* Permission bits. */

int chmod(const char *path, mode_t mode) {
  REAL(chmod);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int result = real_chmod(path, mode);
  if (result == 0 && watch) log_path("chmod", where, mode & 07777, 1);
  return result;
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
  REAL(fchmodat);
  char where[PATH_BYTES];
  int watch = watched(dirfd, path, where);
  int result = real_fchmodat(dirfd, path, mode, flags);
  if (result == 0 && watch) log_path("chmod", where, mode & 07777, 1);
  return result;
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  adopt(fd);
  int result = real_fchmod(fd, mode);
  if (result == 0 && is_tracked(fd)) {
    struct line l = begin("fchmod");
    put_number(&l, fd);
    put_number(&l, mode & 07777);
    finish(&l);
  }
  return result;
}

/* Calls that must never create anything below the root. */

int symlink(const char *target, const char *path) {
  REAL(symlink);
  char where[PATH_BYTES];
  int watch = watched(AT_FDCWD, path, where);
  int result = real_symlink(target, path);
  if (result == 0 && watch) log_path("symlink", where, 0, 0);
  return result;
}

int symlinkat(const char *target, int dirfd, const char *path) {
  REAL(symlinkat);
  char where[PATH_BYTES];
  int watch = watched(dirfd, path, where);
  int result = real_symlinkat(target, dirfd, path);
  if (result == 0 && watch) log_path("symlink", where, 0, 0);
  return result;
}


int link(const char *from, const char *path) {
  REAL(link);
  TWO_NAME_BODY("link", real_link(from, path), AT_FDCWD, from, AT_FDCWD, path);
}

int linkat(int olddir, const char *from, int dirfd, const char *path, int flags) {
  REAL(linkat);
  TWO_NAME_BODY("link", real_linkat(olddir, from, dirfd, path, flags), olddir, from, dirfd, path);
}

/* A mapping that writes back to a file below the root would change it unseen:
 * logged, so that the replay refuses it. Anonymous and private mappings
 * change no file. */
#define MMAP_BODY(real_call)                                                      \
  if (!(flags & MAP_ANONYMOUS) && (flags & MAP_SHARED) && (prot & PROT_WRITE)) \
    adopt(fd);                                                                  \
  void *result = real_call;                                                     \
  if (result != MAP_FAILED && !(flags & MAP_ANONYMOUS) && (flags & MAP_SHARED) && \
      (prot & PROT_WRITE) && is_tracked(fd))                                    \
    log_fd_call("mmap", fd);                                                    \
  return result

void *mmap(void *address, size_t length, int prot, int flags, int fd, off_t offset) {
  REAL(mmap);
  MMAP_BODY(real_mmap(address, length, prot, flags, fd, offset));
}

void *mmap64(void *address, size_t length, int prot, int flags, int fd, off64_t offset) {
  REAL(mmap64);
  MMAP_BODY(real_mmap64(address, length, prot, flags, fd, offset));
}
