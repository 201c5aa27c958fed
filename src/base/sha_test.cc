/*
 * Tests unhex, hex, sha_bytes and sha_file with tables of inputs and exact results. Each digest
 * case goes through memory and through a scratch file, so the two paths are held to the same
 * expected text. Failures are checked through fails_with, which compares the whole message, so a
 * change of wording in the hashing code breaks these tests.
 */
#include "base/sha.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::sys_message;

using Bytes = std::vector<unsigned char>;

Bytes repeat(const Bytes &pattern, int times) {
  Bytes out;
  for (int i = 0; i < times; i++) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

TEST(Unhex, DecodesExactlyTwiceCountLowerCaseDigits) {
  // Together the two texts put every hex digit in both positions of a byte: the first has 0, 2, 4
  // up to e as high digits and 1, 3, 5 up to f as low ones, the second the reverse.
  const Bytes even = repeat({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, 4);
  const Bytes odd = repeat({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, 4);
  std::string even_text, odd_text;
  for (int i = 0; i < 4; i++) even_text += "0123456789abcdef", odd_text += "123456789abcdef0";

  struct Case {
    std::string text;
    size_t count;
    bool accepted;
    Bytes expected;
  };
  std::vector<Case> cases = {
      {even_text, 32, true, even},
      {odd_text, 32, true, odd},
      {"ab", 1, true, {0xab}},
      {"00", 1, true, {0x00}},
      {"ff", 1, true, {0xff}},
      {"", 0, true, {}},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", 32, false, {}},
      {even_text.substr(0, 63), 32, false, {}},
      {even_text + "0", 32, false, {}},
      {even_text.substr(0, 62), 32, false, {}},
      {even_text + "00", 32, false, {}},
      {"a", 1, false, {}},
      {"abc", 1, false, {}},
      {"ab", 0, false, {}},
  };
  // One wrong character, in a high and in a low position; the neighbours of
  // the digit ranges in ASCII included.
  for (char bad : std::string("gGA:/`@ -x\x7f\xff") + std::string(1, '\0')) {
    // Offsets 0 and 30 hold high digits, 63 and 31 low ones, so both halves of a byte are tried at
    // the ends and in the middle.
    for (size_t at : {size_t{0}, size_t{63}, size_t{30}, size_t{31}}) {
      std::string text = even_text;
      text[at] = bad;
      cases.push_back({text, 32, false, {}});
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" count " + std::to_string(c.count));
    // Larger than the biggest count, 32, and zeroed, so the byte just past the result exists and
    // shows a stray nonzero write.
    unsigned char out[40] = {};
    int result = unhex(c.text, out, c.count);
    if (!c.accepted) {
      EXPECT_EQ(result, -1);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(Bytes(out, out + c.count), c.expected);
      EXPECT_EQ(out[c.count], 0) << "wrote past count";
    }
  }
}

TEST(Hex, WritesLowerCaseHighNibbleFirst) {
  struct Case {
    Bytes digest;
    std::string text;
  };
  Bytes low, high;
  // low runs from 00 to 1f, so small values must keep their leading zero; high covers e0 to ff,
  // where a sign-extended byte would go wrong.
  for (int i = 0; i < 32; i++) low.push_back(static_cast<unsigned char>(i));
  for (int i = 0; i < 32; i++) high.push_back(static_cast<unsigned char>(0xe0 + i));
  const Case cases[] = {
      {low, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {high, "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
      {repeat({0x5a, 0xa5, 0x0f, 0xf0}, 8),
       "5aa50ff05aa50ff05aa50ff05aa50ff05aa50ff05aa50ff05aa50ff05aa50ff0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex(c.digest.data()), c.text);
  }
}

// Expected digests are the published SHA-256 test vectors, and for the
// generated buffers the values Python's hashlib gives for the same bytes.
TEST(Sha, BytesAndFilesGiveTheStandardDigests) {
  // Byte i is (i * 7 + i / 256) mod 256: every value, zeros included.
  std::string pattern(1 << 20, '\0');
  // The i / 256 term shifts each run of 256 bytes: byte 256 is 1 where byte 0 is 0, and byte 16384
  // is 64. Neighbouring stretches of 16384 bytes therefore differ, and hashing one of them twice
  // would change the digest.
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<char>(i * 7 + i / 256);
  struct Case {
    const char *what;
    std::string data;
    const char *digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"1 MiB pattern", pattern,
       "1f8647d4cd2f7594c35c413e582e01089c00929dd4239eddd5ded3d40f325d53"},
      {"one chunk of the pattern", pattern.substr(0, 16384),
       "5252abae92836caa122f8d6c078aa2487dc32b17e1b204a7cc022809faebc192"},
      {"one chunk and a byte of the pattern", pattern.substr(0, 16385),
       "4404850e4cf885311ce9707324fc01535e505cd8f89205ea18e8949321e8c02f"},
      {"1 MiB of zeros", std::string(1 << 20, '\0'),
       "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"},
  };
  base_test::TempDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sha_bytes(c.data.data(), c.data.size()), c.digest);
    const std::string file = tmp / "data";
    // Every case reuses one file name and relies on put_file truncating: the 16384-byte case
    // follows one of 1 MiB.
    base_test::put_file(file, c.data);
    std::string digest;
    EXPECT_TRUE(base_test::succeeds([&] { digest = sha_file(file); }));
    EXPECT_EQ(digest, c.digest);
  }
}

TEST(Sha, FileFailures) {
  base_test::TempDir tmp;
  // Without the directory the last check would meet a failed open rather than a failed read.
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
  EXPECT_TRUE(
      fails_with([&] { sha_file(tmp / "missing"); }, sys_message("hash", tmp / "missing", ENOENT)));
  // A directory opens read-only, but reading it fails.
  EXPECT_TRUE(fails_with([&] { sha_file(tmp / "dir"); }, "hash read " + tmp / "dir"));
}

}  // namespace
