/*
 * Checks Sha512 against fixed digests and against mbedtls. The digest helper feeds a message to
 * update in pieces of a chosen size and returns the hex of what finish writes, so the same message
 * can be hashed whole and split, and both must agree with one expected text.
 */
#include "base/sha512.h"

#include <gtest/gtest.h>
#include <mbedtls/sha512.h>

#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The digest of `message` handed over in pieces of `piece` bytes (all at
// once when 0).
std::string digest(const std::string &message, size_t piece = 0) {
  Sha512 sha;
  // One more than the size gives a single update call, and is never 0, which would keep the loop
  // from advancing. An empty message makes no update call at all.
  if (piece == 0) piece = message.size() + 1;
  for (size_t at = 0; at < message.size(); at += piece)
    sha.update(message.data() + at, std::min(piece, message.size() - at));
  unsigned char out[64];
  sha.finish(out);
  return hex(out, sizeof out);
}

TEST(Sha512, GivesThePublishedDigests) {
  struct Case {
    std::string message;
    const char *digest;
  };
  const Case cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opq"
       "rsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    EXPECT_EQ(digest(c.message), c.digest);
    EXPECT_EQ(digest(c.message, 7), c.digest);
  }
}

// Every length around the padding's edges (111, 112, 127, 128 bytes and
// their multiples), in pieces that cross block boundaries anywhere, against
// mbedtls.
TEST(Sha512, AgreesWithMbedtlsAtEveryLengthAndSplit) {
  std::string message;
  // 131 is odd, so any 256 consecutive bytes are all different, and a misplaced byte within a
  // block changes the input.
  for (int i = 0; i < 400; i++) message += static_cast<char>(i * 131 + 7);
  for (size_t length = 0; length <= message.size(); length++) {
    std::string m = message.substr(0, length);
    unsigned char expected[64];
    // The final 0 selects SHA-512 rather than SHA-384.
    ASSERT_EQ(mbedtls_sha512_ret(reinterpret_cast<const unsigned char *>(m.data()), m.size(),
                                 expected, 0),
              0);
    // Pieces of 129 first compress a block straight from the input and leave 1 byte; the next
    // piece gives 127 bytes to fill that block and leaves 2.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}, size_t{64}, size_t{127}, size_t{129}})
      ASSERT_EQ(digest(m, piece), hex(expected, sizeof expected)) << length << " " << piece;
  }
}

}  // namespace
