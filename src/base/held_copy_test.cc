#include "base/held_copy.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::file_content;
using base_test::file_mode;
using base_test::put_file;
using base_test::succeeds;
using base_test::sys_message;

constexpr size_t mib = size_t{1} << 20;

// Deterministic bytes of every value; a different seed gives different bytes
// so that files of one size cannot pass for each other.
std::string random_content(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string data(size, '\0');
  for (char &c : data) c = static_cast<char>(engine() & 0xff);
  return data;
}

// Lowercase hex SHA-256 computed by libsodium.
std::string sodium_sha256(const std::string &data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.data()), data.size());
  char text[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

class HeldCopy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Copies `content` from a fresh source to a fresh destination through
  // `held` and checks the destination, and what is held when `expect_held`.
  void copy_and_check(const std::string &content, mode_t mode, Flush flush, bool expect_held,
                      HeldBytes &held) {
    const std::string source = tmp / ("s" + std::to_string(serial));
    const std::string destination = tmp / ("d" + std::to_string(serial++));
    put_file(source, content, 0640);
    EXPECT_TRUE(succeeds([&] { copy_file_held(source, destination, mode, true, flush, held); }));
    // Compared as sizes and a flag first: a failure then does not print
    // megabytes of content.
    const std::string copied = file_content(destination);
    EXPECT_EQ(copied.size(), content.size());
    EXPECT_TRUE(copied == content) << "destination differs from the source";
    EXPECT_EQ(file_mode(destination), static_cast<int>(mode));
    EXPECT_EQ(file_content(source).size(), content.size());
    EXPECT_EQ(held.held, expect_held);
    if (expect_held && held.held) {
      EXPECT_EQ(held.length, content.size());
      ASSERT_NE(held.data.get(), nullptr);
      EXPECT_EQ(memcmp(held.data.get(), content.data(), content.size()), 0)
          << "held bytes differ from the source";
      EXPECT_EQ(held.digest, sodium_sha256(content));
    }
  }

  base_test::TempDir tmp;
  int serial = 0;
};

TEST_F(HeldCopy, CopiesExactlyAndHoldsWhatFitsTheLimit) {
  struct Case {
    const char *what;
    size_t size;
    size_t limit;
    mode_t mask, mode;
    Flush flush;
    bool held;
  };
  const Case cases[] = {
      {"empty source", 0, 4 * mib, 022, 0600, Flush::now, true},
      {"empty source, nothing may be held", 0, 0, 022, 0600, Flush::later, true},
      {"100 bytes", 100, 4 * mib, 077, 0644, Flush::later, true},
      {"just under 1 MiB: hashed on the calling thread", mib - 1, 4 * mib, 022, 0600, Flush::now,
       true},
      {"exactly 1 MiB: hashed beside the write", mib, 4 * mib, 0, 0600, Flush::later, true},
      {"just over 1 MiB", mib + 7, 4 * mib, 077, 0755, Flush::now, true},
      {"over the limit: only copied", mib + 7, mib, 022, 0600, Flush::later, false},
      {"one byte over a small limit", 101, 100, 022, 0600, Flush::now, false},
      {"exactly at the limit", 100, 100, 022, 0600, Flush::later, true},
      {"exactly at a limit over 1 MiB", 3 * mib + 1, 3 * mib + 1, 077, 0640, Flush::now, true},
  };
  unsigned seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HeldBytes held;
    held.limit = c.limit;
    base_test::Umask mask(c.mask);
    copy_and_check(random_content(c.size, seed++), c.mode, c.flush, c.held, held);
  }
}

// One HeldBytes serves file after file: a smaller file reuses the larger
// buffer, and a larger one than any before makes it grow.
TEST_F(HeldCopy, ReusesOneBufferForFilesOfAnySize) {
  HeldBytes held;
  held.limit = 8 * mib;
  struct Step {
    size_t size;
    Flush flush;
  };
  const Step steps[] = {{2 * mib + 3, Flush::later}, {100, Flush::now},
                        {mib - 1, Flush::later},     {0, Flush::now},
                        {2 * mib + 3, Flush::now},   {5 * mib, Flush::later}};
  unsigned seed = 100;
  for (const Step &s : steps) {
    SCOPED_TRACE(std::to_string(s.size) + " bytes");
    copy_and_check(random_content(s.size, seed++), 0600, s.flush, true, held);
  }
  EXPECT_GE(held.capacity, 5 * mib);
}

// A file over the limit after a held one: nothing claims to hold the old bytes.
TEST_F(HeldCopy, AFileOverTheLimitClearsWhatWasHeld) {
  HeldBytes held;
  held.limit = 1000;
  copy_and_check(random_content(1000, 7), 0600, Flush::now, true, held);
  copy_and_check(random_content(1001, 8), 0600, Flush::now, false, held);
  copy_and_check(random_content(10, 9), 0600, Flush::now, true, held);
}

// Files in /proc announce a size of 0 and then deliver data: the source has
// grown past its size by the time it is read. It is copied to its end and
// not held, since the held bytes would be only the first of them.
TEST_F(HeldCopy, ASourceThatGrewIsCopiedWholeAndNotHeld) {
  const std::string source = "/proc/self/cmdline";
  struct stat st;
  const std::string content = file_content(source);
  if (stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      content.empty() || content == "<unreadable>")
    GTEST_SKIP() << "no " << source << " that announces 0 bytes and delivers some";
  for (Flush flush : {Flush::now, Flush::later}) {
    const std::string destination = tmp / ("d" + std::to_string(serial++));
    HeldBytes held;
    held.limit = 4 * mib;
    EXPECT_TRUE(succeeds([&] { copy_file_held(source, destination, 0600, true, flush, held); }));
    EXPECT_FALSE(held.held);
    EXPECT_EQ(file_content(destination), content);
    EXPECT_EQ(file_mode(destination), 0600);
  }
}

TEST_F(HeldCopy, ExclusiveCopyOntoAnExistingFileFails) {
  const std::string source = tmp / "source", destination = tmp / "destination";
  const std::string content = random_content(5000, 42);
  put_file(source, content, 0644);
  put_file(destination, "old", 0600);
  HeldBytes held;
  held.limit = 4 * mib;
  // Something held before: the failed copy must not leave it claimed.
  copy_and_check(random_content(300, 43), 0600, Flush::now, true, held);
  for (Flush flush : {Flush::now, Flush::later}) {
    EXPECT_TRUE(fails_with([&] { copy_file_held(source, destination, 0644, true, flush, held); },
                           sys_message("create", destination, EEXIST)));
    EXPECT_FALSE(held.held);
    EXPECT_EQ(file_content(destination), "old");
    EXPECT_EQ(file_mode(destination), 0600);
  }
}

}  // namespace
