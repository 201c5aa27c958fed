// Durable file input and output.
//
// Every helper takes an absolute path built with path() and never follows a
// symbolic link in the final component. Writers set the permission bits
// explicitly (neither the umask nor the bits of an existing file matter) and
// fsync before they return. Readers read a whole file within a caller's bound
// and refuse a file that changed size while it was read.
//
// None of these make a replacement atomic: write_bytes() writes in place. To
// replace a file, write it under a temporary name, rename() it over the old
// one and then call sync_parent(); a crash before the rename leaves the old
// file, a crash after it leaves the new one, and sync_parent() makes the
// rename itself durable.
//
// Copies that keep the bytes in memory are in held_copy.h; flushing many
// files and directories at once, in flush_batch.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Owns one file descriptor and closes it when it goes out of scope, so that
// unwinding from fail() releases it. release() hands the descriptor back to a
// caller that wants to check the result of close().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the result of close() (0 when nothing was open).
  int close();

 private:
  int fd_ = -1;
};

// Size of the buffer that network downloads are received through.
inline constexpr size_t stream_chunk = 16384;
// Size of the buffer that copying and hashing files stream through: large
// enough that archives of hundreds of megabytes cost few system calls.
inline constexpr size_t file_chunk = 262144;
// Buffer of the stream that writes the installed database: megabytes of
// text go out in a few writes.
inline constexpr size_t stream_buffer_size = 1 << 20;

// A large file flushed later starts its write-back as soon as it is written
// (`size` bytes), so that the later flush finds the data on its way and only
// waits for it. Small files are not worth an I/O each: a batch flush writes
// thousands of them together. A hint: it makes nothing durable and its
// failure changes nothing.
void start_write_back(int fd, uint64_t size);

// Closes a stream owned by a std::unique_ptr.
struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// Creates every missing directory of an absolute path (bits 0755, umask
// applied), refusing any existing component that is not a real directory.
// Created directories are not flushed; make_durable_directories() flushes
// them. When `created` is given, the directories made are appended to it.
void mkdirs(const std::string &path, std::vector<std::string> *created = nullptr);

// mkdirs() that also makes each directory it creates durable in its parent
// before it returns: for a directory that what is written below it later
// relies on, which a power cut must not take away.
void make_durable_directories(const std::string &path);

// Flushes the directory that contains `path` ("." without a slash, "/" for a
// top-level name).
void sync_parent(const std::string &path);

// Flushes the directory itself.
void sync_directory(const std::string &directory);

// When a written file reaches the disk.
enum class Flush {
  now,    // fsynced before the writer returns
  later,  // the caller fsyncs it (sync_file, FlushBatch); write-back starts at once
  never,  // nothing reads it after a power cut: left to the kernel, or to be lost
};

// Makes the file hold exactly these bytes, with exactly `mode`, on disk (see
// Flush for when).
void write_bytes(const std::string &path, const void *data, size_t length, mode_t mode,
                 Flush flush = Flush::now);

// Reads from `fd` into `data` until `size` bytes or the end of the file,
// repeating interrupted reads: the number of bytes read, or -1 on an error.
ssize_t read_up_to(int fd, char *data, size_t size);

// The whole content of a regular file of at most `maximum` bytes. The string's
// size is the authority: the content may itself hold zero bytes.
std::string read_bytes(const std::string &path, uint64_t maximum);

// The content of a file of megabytes, held for the rest of a command (the
// installed database, an index), shared by what is read from it. Unlike a
// string's, its memory is not cleared before the file is read into it.
class LargeText {
 public:
  explicit LargeText(size_t size);  // throws std::bad_alloc
  LargeText(const LargeText &) = delete;
  LargeText &operator=(const LargeText &) = delete;

  char *data() { return bytes_.get(); }
  const char *data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

// read_bytes into a LargeText. With `consume`, the content is handed to it
// piece by piece, in order, on a second thread while the rest is still being
// read: a digest of a large file is ready almost as soon as its last byte
// is. `consume` must not throw; it sees every byte of a file that is read
// whole, and may see only a part of one that fails.
std::shared_ptr<const LargeText> read_large(
    const std::string &path, uint64_t maximum,
    const std::function<void(const char *, size_t)> &consume = nullptr);

// Copies source to destination with exactly `mode`, on disk. With `exclusive`
// the destination must not exist yet; otherwise an existing file is truncated.
void copy_file(const std::string &source, const std::string &destination, mode_t mode,
               bool exclusive, Flush flush = Flush::now);
// copy_file() creating the copy (exclusively) as `entry` in the open directory
// `dir`; `destination` names it in messages.
void copy_file_at(const std::string &source, int dir, const std::string &entry,
                  const std::string &destination, mode_t mode, Flush flush);

// What the first part of a copy (see copy_file_with) leaves to do.
enum class CopyRest {
  nothing,      // the source is copied to its end
  stream,       // the rest of the source, from where reading stopped, is streamed
  read_failed,  // reading the source failed, errno says why: the copy fails
};
// The first part of a copy: reads from the open source `in`, whose status is
// `st`, and writes what it read to the new destination `out`, failing with
// fail() when a write does.
using CopyStart = std::function<CopyRest(int in, int out, const struct stat &st)>;
// copy_file() whose first part `start` does, with the same checks, messages
// and flushing: how copy_file_held() holds the bytes it copies.
void copy_file_with(const std::string &source, const std::string &destination, mode_t mode,
                    bool exclusive, Flush flush, const CopyStart &start);

// Writes all of `length` bytes, repeating partial and interrupted writes.
// Returns false with errno set when a write fails or writes nothing.
bool write_all(int fd, const char *data, size_t length);

// Flushes a file written with Flush::later: "sync %s: %s" on failure.
void sync_file(const std::string &path);
// The same for helper threads: 0, or the errno that sync_file() reports.
int try_sync_file(const std::string &path);
// The same for a directory: 0, or the errno that sync_directory() reports.
int try_sync_directory(const std::string &directory);
