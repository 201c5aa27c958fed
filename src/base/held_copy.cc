/*
 * Keeps a file's bytes in a reusable memory mapping together with their SHA-256, taken while the
 * file is read or copied. PageBuffer owns the mapping, and HeldBytes replaces it when a file needs
 * more room. Copying runs as a callback of copy_file_with(), which learns from the result whether
 * it must still stream the rest. Callers set held.limit first: its default of 0 admits only files
 * of size 0.
 */
#include "base/held_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fail.h"
#include "base/parallel.h"
#include "base/sha.h"

// The source is left null and empty, so its destructor does not unmap the memory now owned here.
PageBuffer::PageBuffer(PageBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer &PageBuffer::operator=(PageBuffer &&other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool PageBuffer::allocate(size_t size) {
  // Unmapping first means the old and new buffers never take up memory together, and a failed
  // mmap() leaves the buffer empty.
  reset();
  // A mapping has at least one page: an empty buffer still has an address.
  void *memory = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  data_ = static_cast<char *>(memory);
  size_ = size;
  return true;
}

void PageBuffer::reset() {
  // Must match the length allocate() mapped, one byte for size 0, because munmap() rejects a
  // length of 0.
  if (data_) munmap(data_, size_ ? size_ : 1);
  data_ = nullptr;
  size_ = 0;
}

bool HeldBytes::reserve(size_t size) {
  if (capacity >= size) return true;
  // allocate() drops the old mapping even when it fails, so the capacity must not go on promising
  // it. Old bytes are not carried over when the buffer grows.
  capacity = 0;
  if (!data.allocate(size)) return false;
  capacity = size;
  return true;
}

bool read_file_held(const std::string &file, HeldBytes &held) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which the regular file check
  // then turns away.
  Fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) fail("hash %s: %s", file.c_str(), strerror(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) fail("hash read %s", file.c_str());
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > held.limit) return false;
  size_t size = static_cast<size_t>(st.st_size);
  if (!held.reserve(size)) fail("out of memory");
  char extra;
  // A short read means the file shrank after fstat(), and an extra byte means it grew; either way
  // the bytes are not the whole file.
  if (read_up_to(fd.get(), held.data.get(), size) != static_cast<ssize_t>(size) ||
      read_up_to(fd.get(), &extra, 1) != 0)
    fail("hash read %s", file.c_str());
  held.length = size;
  hash_held(held);
  return true;
}

void hash_held(HeldBytes &held) {
  const char *data = held.data.get();
  size_t size = held.length;
  run_together(size >= hash_worth_a_thread, {[&] { held.digest = sha_bytes(data, size); },
                                             [&] {
                                               if (held.alongside) held.alongside(data, size);
                                             }});
  held.held = true;
}

void copy_file_held(const std::string &source, const std::string &destination, mode_t mode,
                    bool exclusive, Flush flush, HeldBytes &held) {
  // Cleared before anything can fail, so an error such as an existing destination does not leave
  // the previous file marked as held.
  held.held = false;
  copy_file_with(
      source, destination, mode, exclusive, flush, [&](int in, int out, const struct stat &st) {
        // The spare byte does not count against the limit: a file of exactly 100 bytes passes a
        // limit of 100 and gets room for 101. Too little memory is no error here, since nothing
        // has been read yet and streaming can copy it all.
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > held.limit ||
            !held.reserve(static_cast<size_t>(st.st_size) + 1))
          return CopyRest::stream;
        // The whole source is read first, one byte beyond its size so that a
        // file that grew meanwhile is noticed; it is then written while a
        // second thread hashes it.
        size_t want = static_cast<size_t>(st.st_size) + 1;
        ssize_t n = read_up_to(in, held.data.get(), want);
        if (n < 0) return CopyRest::read_failed;
        size_t got = static_cast<size_t>(n);
        const char *data = held.data.get();
        bool written = true;
        run_together(got >= hash_worth_a_thread, {[&] { held.digest = sha_bytes(data, got); },
                                                  [&] { written = write_all(out, data, got); },
                                                  [&] {
                                                    if (held.alongside) held.alongside(data, got);
                                                  }});
        // The write may run on another thread, so its result is only noted there and the failure
        // raised here.
        if (!written) fail("copy %s", destination.c_str());
        held.length = got;
        // A source that grew is copied on to its end, as copy_file() does,
        // and not held.
        held.held = got < want;
        // With a size of 100, `want` is 101: reading 100 bytes holds the file, while reading 101
        // shows growth and streaming goes on after those already written.
        return held.held ? CopyRest::nothing : CopyRest::stream;
      });
}
