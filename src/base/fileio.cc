#include "base/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fail.h"
#include "base/parallel.h"
#include "base/paths.h"

Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  close();
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

namespace {

// Readers open with O_NONBLOCK so that a FIFO or device placed where a file is
// expected cannot stall the program in open(); it is then refused as not a
// regular file. On regular files the flag changes nothing.
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Files smaller than this are left to the flush that makes them durable.
constexpr uint64_t write_back_threshold = 65536;

}  // namespace

void start_write_back(int fd, uint64_t size) {
  if (size >= write_back_threshold) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void mkdirs(const std::string &path, std::vector<std::string> *created) {
  if (path.size() > path_capacity - 1) fail("path too long");
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    struct stat st;
    if (lstat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("directory component is not a directory: %s", prefix.c_str());
      continue;
    }
    if (errno != ENOENT) fail("mkdir %s: %s", prefix.c_str(), strerror(errno));
    if (mkdir(prefix.c_str(), 0755) != 0) fail("mkdir %s: %s", prefix.c_str(), strerror(errno));
    if (created) created->push_back(prefix);
  }
}

void make_durable_directories(const std::string &path) {
  std::vector<std::string> created;
  mkdirs(path, &created);
  for (const std::string &made : created) sync_parent(made);
}

void sync_parent(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    sync_directory(".");
  else if (slash == 0)
    sync_directory("/");
  else
    sync_directory(path.substr(0, slash));
}

namespace {

constexpr int file_sync_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int directory_sync_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens and fsyncs one path; 0 or the errno of the step that failed.
int flush_path(const std::string &path, int flags) {
  Fd fd(open(path.c_str(), flags));
  if (!fd.valid() || fsync(fd.get()) != 0) return errno;
  return 0;
}

}  // namespace

int try_sync_directory(const std::string &directory) {
  return flush_path(directory, directory_sync_flags);
}

void sync_directory(const std::string &directory) {
  if (int error = try_sync_directory(directory))
    fail("directory sync %s: %s", directory.c_str(), strerror(error));
}

void write_bytes(const std::string &path, const void *data, size_t length, mode_t mode,
                 Flush flush) {
  bool sync = flush == Flush::now;
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) fail("write %s: %s", path.c_str(), strerror(errno));
  if (!write_all(fd.get(), static_cast<const char *>(data), length)) {
    int saved = errno;
    fd.close();
    fail("write %s: %s", path.c_str(), strerror(saved));
  }
  if (fchmod(fd.get(), mode) != 0 || (sync && fsync(fd.get()) != 0)) {
    int saved = errno;
    fd.close();
    fail("sync %s: %s", path.c_str(), strerror(saved));
  }
  if (flush == Flush::later) start_write_back(fd.get(), length);
  if (fd.close() != 0) fail("close %s", path.c_str());
}

ssize_t read_up_to(int fd, char *data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

// A file read without a consumer is read in parts side by side from this size.
constexpr size_t parallel_read_from = size_t{1} << 20;

// What read_bytes does; `room` gives the memory for the content, once its
// size is known. With `consume`, the pieces read so far are handed to it on
// a second thread as they arrive.
void read_whole(const std::string &path, uint64_t maximum,
                const std::function<void(const char *, size_t)> *consume,
                const std::function<char *(size_t)> &room) {
  Fd fd(open(path.c_str(), read_flags));
  if (!fd.valid()) fail("read %s: %s", path.c_str(), strerror(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > maximum) {
    fd.close();
    fail("invalid or oversized file %s", path.c_str());
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *data;
  try {
    data = room(size);
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  // Small enough pieces that the consumer starts early, large enough that
  // handing one over costs nothing beside reading it.
  constexpr size_t piece = 256 << 10;
  // How far the content is read; one past the size when reading failed.
  std::atomic<size_t> ready{0};
  std::thread consumer;
  if (consume && size > piece) {
    try {
      consumer = std::thread([&] {
        for (size_t done = 0; done < size;) {
          size_t now = ready.load(std::memory_order_acquire);
          if (now > size) return;
          if (now == done) {
            ready.wait(done, std::memory_order_acquire);
            continue;
          }
          (*consume)(data + done, now - done);
          done = now;
        }
      });
    } catch (const std::system_error &) {
      // No second thread: the content is handed over once it is all read.
    }
  }
  bool whole = true;
  size_t parts = !consume && size >= parallel_read_from ? std::min<size_t>(4, size / piece) : 1;
  if (parts > 1) {
    // Most of the time of reading a cached file goes to the page faults of
    // the memory it fills; they proceed side by side in separate parts.
    // Parts are whole pages, rounded up so that together they cover the size.
    size_t part = ((size + parts - 1) / parts + 4095) / 4096 * 4096;
    std::vector<char> complete(parts);
    parallel_for(
        parts,
        [&](size_t k) {
          size_t at = std::min(size, k * part), end = std::min(size, at + part);
          while (at < end) {
            ssize_t n = pread(fd.get(), data + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<size_t>(n);
          }
          complete[k] = 1;
        },
        2);
    for (char done : complete) whole = whole && done;
    // What a sequential read would have reached: the end.
    if (whole && lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0) whole = false;
  } else {
    for (size_t at = 0; at < size && whole;) {
      size_t want = consumer.joinable() ? std::min(piece, size - at) : size - at;
      ssize_t n = read_up_to(fd.get(), data + at, want);
      whole = n == static_cast<ssize_t>(want);
      at += want;
      ready.store(whole ? at : size + 1, std::memory_order_release);
      ready.notify_one();
    }
  }
  bool handed = consumer.joinable();
  if (handed) consumer.join();
  if (!whole) {
    fd.close();
    fail("truncated file %s", path.c_str());
  }
  char extra;
  if (read_up_to(fd.get(), &extra, 1) != 0) {
    fd.close();
    fail("file changed %s", path.c_str());
  }
  fd.close();
  if (consume && !handed) (*consume)(data, size);
}

}  // namespace

std::string read_bytes(const std::string &path, uint64_t maximum) {
  std::string data;
  read_whole(path, maximum, nullptr, [&](size_t size) {
    data.resize(size);
    return data.data();
  });
  return data;
}

LargeText::LargeText(size_t size)
    : bytes_(std::make_unique_for_overwrite<char[]>(size ? size : 1)), size_(size) {}

std::shared_ptr<const LargeText> read_large(
    const std::string &path, uint64_t maximum,
    const std::function<void(const char *, size_t)> &consume) {
  std::shared_ptr<LargeText> text;
  read_whole(path, maximum, consume ? &consume : nullptr, [&](size_t size) {
    text = std::make_shared<LargeText>(size);
    return text->data();
  });
  return text;
}

namespace {

// The copy shared by copy_file(), copy_file_at() and copy_file_with().
// `destination` names the copy in messages; it is created as `entry` in the
// directory `dir` (AT_FDCWD: `entry` is the path itself).
void copy(const std::string &source, const std::string &destination, int dir, const char *entry,
          mode_t mode, bool exclusive, Flush flush, const CopyStart *start) {
  bool sync = flush == Flush::now;
  Fd in(open(source.c_str(), read_flags));
  if (!in.valid()) fail("open %s", source.c_str());
  struct stat st;
  if (fstat(in.get(), &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
      S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    fail("open %s", source.c_str());
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd out(openat(dir, entry, flags, mode));
  if (!out.valid()) {
    int saved = errno;
    in.close();
    fail("create %s: %s", destination.c_str(), strerror(saved));
  }
  ssize_t n = 0;
  CopyRest rest = start ? (*start)(in.get(), out.get(), st) : CopyRest::stream;
  if (rest == CopyRest::read_failed) n = -1;
  if (rest == CopyRest::stream) {
    char buffer[file_chunk];
    // Interrupted reads are not repeated: the copy is then reported as failed.
    while ((n = read(in.get(), buffer, sizeof buffer)) > 0) {
      if (!write_all(out.get(), buffer, static_cast<size_t>(n)))
        fail("copy %s", destination.c_str());
    }
  }
  if (n < 0 || fchmod(out.get(), mode) != 0 || (sync && fsync(out.get()) != 0))
    fail("copy/sync %s: %s", destination.c_str(), strerror(errno));
  if (flush == Flush::later) start_write_back(out.get(), static_cast<uint64_t>(st.st_size));
  in.close();
  if (out.close() != 0) fail("close %s", destination.c_str());
}

}  // namespace

void copy_file(const std::string &source, const std::string &destination, mode_t mode,
               bool exclusive, Flush flush) {
  copy(source, destination, AT_FDCWD, destination.c_str(), mode, exclusive, flush, nullptr);
}

void copy_file_with(const std::string &source, const std::string &destination, mode_t mode,
                    bool exclusive, Flush flush, const CopyStart &start) {
  copy(source, destination, AT_FDCWD, destination.c_str(), mode, exclusive, flush, &start);
}

void copy_file_at(const std::string &source, int dir, const std::string &entry,
                  const std::string &destination, mode_t mode, Flush flush) {
  copy(source, destination, dir, entry.c_str(), mode, true, flush, nullptr);
}

int try_sync_file(const std::string &path) {
  return flush_path(path, file_sync_flags);
}

void sync_file(const std::string &path) {
  if (int error = try_sync_file(path)) fail("sync %s: %s", path.c_str(), strerror(error));
}
