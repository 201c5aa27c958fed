// Files held in memory while they are copied or read, with their SHA-256, so
// that a caller checks and uses exactly the bytes it has without reading the
// file again: a transaction fetches an archive, checks its digest and
// extracts it from the same bytes. One HeldBytes serves many files in turn.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/fileio.h"

// Memory for a whole archive, mapped from the kernel and unmapped the moment
// it is released. Memory from malloc would not go back: a buffer of tens of
// megabytes freed on a worker thread stays in that thread's heap, which keeps
// that much spare for later (see main), so a process fetching on many
// threads would keep an archive's worth for each of them, far more than the
// archives it holds at once. The content of new memory is unspecified.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer &) = delete;
  PageBuffer &operator=(const PageBuffer &) = delete;
  PageBuffer(PageBuffer &&other) noexcept;
  PageBuffer &operator=(PageBuffer &&other) noexcept;
  ~PageBuffer() { reset(); }

  // Gives back the memory held, then maps `size` bytes; false, holding
  // nothing, when the system has no memory to give.
  bool allocate(size_t size);
  // Gives the memory back now.
  void reset();
  char *get() const { return data_; }
  size_t size() const { return size_; }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
};

// A whole file held in memory with its SHA-256, so that a caller can check
// and use exactly the bytes it has without reading the file again. One
// buffer serves many files in turn; it grows to the largest and is reused.
struct HeldBytes {
  PageBuffer data;
  size_t capacity = 0;
  size_t length = 0;
  std::string digest;  // lowercase hex of the SHA-256 of data[0, length)
  bool held = false;   // data and digest describe the last file
  size_t limit = 0;    // the largest file to hold
  // Work on the bytes to be done while they are hashed, once they are read.
  std::function<void(const char *, size_t)> alongside;
  // Makes room for `size` bytes; false when the memory cannot be had.
  bool reserve(size_t size);
};

// Reads the whole regular file `file` into `held` and hashes it, running
// held.alongside on the bytes meanwhile; false (and nothing read) when it is
// not a regular file or larger than held.limit. Fails with "hash %s: %s",
// "hash read %s" or "out of memory".
bool read_file_held(const std::string &file, HeldBytes &held);

// Hashes the `length` bytes in `held`, running held.alongside on them
// meanwhile, and marks them held.
void hash_held(HeldBytes &held);

// copy_file() that also leaves the bytes it copied in `held`, hashed while
// they are written, when the source holds at most held.limit bytes;
// otherwise it copies as copy_file() does and leaves held.held false.
void copy_file_held(const std::string &source, const std::string &destination, mode_t mode,
                    bool exclusive, Flush flush, HeldBytes &held);
