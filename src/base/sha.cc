#include "base/sha.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <string.h>
#include <unistd.h>

#include "base/fail.h"
#include "base/fileio.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Releases the mbedtls context on every exit, fail() included.
struct Sha256 {
  mbedtls_sha256_context ctx;
  Sha256() { mbedtls_sha256_init(&ctx); }
  ~Sha256() { mbedtls_sha256_free(&ctx); }
};

}  // namespace

int unhex(std::string_view text, unsigned char *out, size_t count) {
  if (text.size() != 2 * count) return -1;
  for (size_t i = 0; i < count; i++) {
    int high = hex_digit(text[2 * i]);
    int low = hex_digit(text[2 * i + 1]);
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
  if (mbedtls_sha256_ret(static_cast<const unsigned char *>(data), length, digest, 0) != 0)
    fail("SHA256 failed");
  return hex(digest);
}

std::string sha_file(const std::string &path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) fail("hash %s: %s", path.c_str(), strerror(errno));
  Sha256 sha;
  if (mbedtls_sha256_starts_ret(&sha.ctx, 0) != 0) fail("SHA256 failed");
  unsigned char buffer[stream_chunk];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) {
    if (mbedtls_sha256_update_ret(&sha.ctx, buffer, static_cast<size_t>(n)) != 0)
      fail("SHA256 failed");
  }
  fd.close();
  if (n < 0) fail("hash read %s", path.c_str());
  unsigned char digest[32];
  if (mbedtls_sha256_finish_ret(&sha.ctx, digest) != 0) fail("SHA256 failed");
  return hex(digest);
}
