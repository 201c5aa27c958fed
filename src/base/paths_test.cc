/*
 * Checks the joiners and the name rules with tables of cases, many of them placed on both sides of
 * a limit. One loop walks each table, and SCOPED_TRACE adds the inputs of the current case to a
 * failure message, since the source line is the same for the whole table. The joiners are called
 * inside lambdas, so that fails_with() and succeeds() can observe how the call ends. The path()
 * cases depend on the global root and therefore run in a fixture; the other functions take their
 * whole input as arguments.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"

namespace {

using base_test::fails_with;

// Each test sets `root` itself; the previous value is put back afterwards so
// that no other test sees it.
class PathTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so the restore does not depend on the test body
  // reaching its end.
  void TearDown() override { root = saved_root_; }

 private:
  // Copied when the fixture object is built, which GoogleTest does afresh for each test before the
  // body assigns root.
  std::string saved_root_ = root;
};

TEST_F(PathTest, PrefixesRootAndDropsOneLeadingSlash) {
  struct Case {
    std::string root, name, expected;
  };
  const Case cases[] = {
      {"", "var/lib/quarn", "/var/lib/quarn"},
      {"", "/var/lib/quarn", "/var/lib/quarn"},
      {"/mnt", "var/lib/quarn", "/mnt/var/lib/quarn"},
      {"/mnt", "/var/lib/quarn", "/mnt/var/lib/quarn"},
      // The root is used as given, never normalised.
      {"/", "var/lib/quarn", "//var/lib/quarn"},
      {"/mnt/", "x", "/mnt//x"},
      // Only one leading slash of the name is dropped.
      {"", "//x", "//x"},
      {"/mnt", "//x", "/mnt//x"},
      {"/mnt", "", "/mnt/"},
      {"/mnt", "/", "/mnt/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("root \"" + c.root + "\" name \"" + c.name + "\"");
    // This assigns the global that path() reads, so it has to come before the call.
    root = c.root;
    // Declared outside the lambda so that the result outlives it. If the call fails, out stays
    // empty and the comparison below reports that too.
    std::string out;
    EXPECT_TRUE(base_test::succeeds([&] { out = path(c.name); }));
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(PathTest, AcceptsAtMost4095Characters) {
  // One slash and 1999 letters make 2000 characters, so a name of 2094 reaches 2000 + 1 + 2094 =
  // 4095 and one more letter goes over.
  const std::string long_root = "/" + std::string(1999, 'r');
  struct Case {
    std::string root, name;
    size_t result_length;  // 0: refused with "path too long"
  };
  // The pairs straddle the limit by one character: "/mnt" with 4090 letters is 4 + 1 + 4090 =
  // 4095, while 4091 letters are refused.
  const Case cases[] = {
      {"", std::string(4094, 'a'), 4095},
      {"", std::string(4095, 'a'), 0},
      // The dropped slash does not count.
      {"", "/" + std::string(4094, 'a'), 4095},
      {"", "/" + std::string(4095, 'a'), 0},
      {"/mnt", std::string(4090, 'a'), 4095},
      {"/mnt", std::string(4091, 'a'), 0},
      {long_root, std::string(2094, 'a'), 4095},
      {long_root, std::string(2095, 'a'), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("root of " + std::to_string(c.root.size()) + " name of " +
                 std::to_string(c.name.size()));
    root = c.root;
    if (c.result_length == 0) {
      EXPECT_TRUE(fails_with([&] { path(c.name); }, "path too long"));
    } else {
      std::string out;
      EXPECT_TRUE(base_test::succeeds([&] { out = path(c.name); }));
      EXPECT_EQ(out.size(), c.result_length);
      // The size alone would not show a damaged root, so the start is compared as well; the + 1
      // takes in the separator.
      EXPECT_EQ(out.substr(0, c.root.size() + 1), c.root + "/");
    }
  }
}

TEST(JoinPath, ResultWithItsZeroMustFitTheCapacity) {
  struct Case {
    size_t capacity;
    std::string directory, name;
    const char *expected;  // nullptr: refused with "path too long"
  };
  const Case cases[] = {
      // 4 + 1 + 4 characters and the terminating zero fill 10 bytes exactly.
      {10, "abcd", "efgh", "abcd/efgh"},
      {10, "abcd", "efghi", nullptr},
      {10, "abcde", "efgh", nullptr},
      {2, "", "", "/"},
      {1, "", "", nullptr},
      // Neither part is trimmed or normalised.
      {4096, "/a", "/b", "/a//b"},
      {4096, "/a/", "b", "/a//b"},
      {4096, "", "x", "/x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " \"" + c.directory + "\" \"" + c.name +
                 "\"");
    // Tested first because a null pointer cannot be compared with a std::string.
    if (c.expected == nullptr) {
      EXPECT_TRUE(fails_with([&] { join_path(c.capacity, c.directory, c.name); }, "path too long"));
    } else {
      std::string out;
      EXPECT_TRUE(base_test::succeeds([&] { out = join_path(c.capacity, c.directory, c.name); }));
      EXPECT_EQ(out, c.expected);
    }
  }
  // With 4096 bytes, 4000 + 1 + 94 leaves one byte for the zero; 95 letters bring the sum to 4096,
  // which is refused.
  const std::string directory(4000, 'd');
  std::string out;
  EXPECT_TRUE(base_test::succeeds([&] { out = join_path(4096, directory, std::string(94, 'n')); }));
  EXPECT_EQ(out.size(), 4095u);
  EXPECT_TRUE(
      fails_with([&] { join_path(4096, directory, std::string(95, 'n')); }, "path too long"));
}

TEST(ValidName, AcceptsOnlyShortLowerCaseIdentifiers) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The text with an embedded zero needs its explicit length of 3: built from the literal alone it
  // would end after "a" and be valid. The bytes \xc3 and \xa9 lie above the ASCII range and match
  // none of the accepted characters.
  const Case cases[] = {
      {"lib-c_2.0", true},
      {"a", true},
      {"0", true},
      {std::string(63, 'x'), true},
      // No rule on the first character.
      {"-x", true},
      {"_x", true},
      {".x", true},
      {".", true},
      {"..", true},
      {"abcdefghijklmnopqrstuvwxyz0123456789-_.", true},
      {"", false},
      {std::string(64, 'x'), false},
      {"Foo", false},
      {"foO", false},
      {"g++", false},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a:b", false},
      {"a@b", false},
      {"a~", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a\x7f", false},
  };
  for (const Case &c : cases) {
    // The byte count tells apart texts that print alike, such as those holding a zero or a control
    // byte.
    SCOPED_TRACE("\"" + c.text + "\" (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(valid_name(c.text), c.valid);
  }
}

TEST(SafePath, AcceptsOnlyRelativePathsThatStayInside) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The length includes slashes: 255 + 1 + 255 is 511 and passes, 255 + 1 + 256 is 512 and fails.
  // The "~" (126) is the highest byte accepted, and \x7f (127) the first one refused above it.
  const Case cases[] = {
      {"usr/share/x", true},
      {"x", true},
      {"usr/bin/g++", true},
      {"a/!#$%&'()*+,-.:;<=>?@[]^_`{|}~", true},
      // Dots are only special as whole components "." and "..".
      {"...", true},
      {"usr/..a", true},
      {"usr/.hidden", true},
      {"usr/a..", true},
      {".x/y", true},
      {std::string(511, 'a'), true},
      {std::string(255, 'a') + "/" + std::string(255, 'b'), true},
      {"", false},
      {"/etc/x", false},
      {"/", false},
      {std::string(512, 'a'), false},
      {std::string(255, 'a') + "/" + std::string(256, 'b'), false},
      {"usr//x", false},
      {"usr/x/", false},
      {"./x", false},
      {"usr/./x", false},
      {"usr/.", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"usr/../x", false},
      {"usr/..", false},
      {"usr/a b", false},
      {"usr/a\tb", false},
      {"usr/a\nb", false},
      {"usr/\x1f", false},
      {"usr/a\x7f", false},
      {"usr/caf\xc3\xa9", false},
      {"usr/\xff", false},
      {"usr\\x", false},
      {"usr/a\"b", false},
      {std::string("usr/a\0b", 7), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(safe_path(c.text), c.safe);
  }
}

}  // namespace
