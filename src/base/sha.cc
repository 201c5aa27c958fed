/*
 * Turns buffers and files into digest texts, and checks or decodes hex text. Both hashing
 * functions drive a local Sha256 object through update() and one finish(), then pass the 32 raw
 * bytes to hex(). The object forwards to the SHA instructions or to mbedtls, as sha256_hardware
 * stood when it was built.
 */
#include "base/sha.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <string.h>
#include <unistd.h>

#include <array>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/sha256_ni.h"

bool sha256_hardware = sha256_ni_available();

namespace {

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One streaming digest on whichever engine this processor supports. The
// mbedtls context is released on every exit, fail() included.
class Sha256 {
 public:
  // The choice is copied so that a digest stays on the engine it began with: ni_ and ctx_ hold
  // separate states, and the global may change between digests.
  Sha256() : hardware_(sha256_hardware) {
    if (hardware_) {
      sha256_ni_start(ni_);
    } else {
      mbedtls_sha256_init(&ctx_);
      if (mbedtls_sha256_starts_ret(&ctx_, 0) != 0) fail("SHA256 failed");
    }
  }
  ~Sha256() {
    // ctx_ is initialised on the mbedtls path alone; freeing it on the other would work on
    // indeterminate memory.
    if (!hardware_) mbedtls_sha256_free(&ctx_);
  }
  void update(const void *data, size_t length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (hardware_)
      sha256_ni_update(ni_, bytes, length);
    else if (mbedtls_sha256_update_ret(&ctx_, bytes, length) != 0)
      fail("SHA256 failed");
  }
  void finish(unsigned char *digest) {
    if (hardware_)
      sha256_ni_finish(ni_, digest);
    else if (mbedtls_sha256_finish_ret(&ctx_, digest) != 0)
      fail("SHA256 failed");
  }

 private:
  bool hardware_;
  Sha256Ni ni_;
  mbedtls_sha256_context ctx_;
};

}  // namespace

bool is_digest_text(std::string_view text) {
  if (text.size() != digest_hex_length) return false;
  // Digits and letters come in random order: a table and no branch per
  // character keeps the check of thousands of digests cheap.
  static constexpr auto lower_hex = [] {
    std::array<unsigned char, 256> table{};
    // Filled at compile time from hex_digit(), so this check and unhex() accept the same
    // characters.
    for (int c = 0; c < 256; c++) table[c] = hex_digit(static_cast<char>(c)) >= 0;
    return table;
  }();
  unsigned all = 1;
  for (char c : text) all &= lower_hex[static_cast<unsigned char>(c)];
  return all != 0;
}

int unhex(std::string_view text, unsigned char *out, size_t count) {
  if (text.size() != 2 * count) return -1;
  for (size_t i = 0; i < count; i++) {
    int high = hex_digit(text[2 * i]);
    int low = hex_digit(text[2 * i + 1]);
    // Checked before the halves are combined, since a -1 would spill into the byte. "0a" gives 0
    // and 10, hence 0x0a.
    if (high < 0 || low < 0) return -1;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return 0;
}

std::string hex(const unsigned char *digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out(digest_hex_length, '0');
  for (size_t i = 0; i < 32; i++) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  return out;
}

std::string sha_bytes(const void *data, size_t length) {
  unsigned char digest[32];
  Sha256 sha;
  sha.update(data, length);
  sha.finish(digest);
  return hex(digest);
}

std::string sha_file(const std::string &path) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps open() from
  // waiting for a writer on a FIFO.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) fail("hash %s: %s", path.c_str(), strerror(errno));
  Sha256 sha;
  unsigned char buffer[file_chunk];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) {
    sha.update(buffer, static_cast<size_t>(n));
  }
  fd.close();
  // The loop ends with 0 at end of file and a negative n on error; without this test a partly read
  // file would yield a plausible digest.
  if (n < 0) fail("hash read %s", path.c_str());
  unsigned char digest[32];
  sha.finish(digest);
  return hex(digest);
}
