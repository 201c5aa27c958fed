/*
 * Checks the holds text in both directions on strings alone, without a holds file: what parses,
 * which line is refused, and that written text reads back.
 */
#include "pkg/holds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using base_test::fails_with;

using Names = std::vector<std::string>;

// 63 characters is the longest name accepted; the next test refuses 64.
TEST(Holds, ReadsOneNameALineInAnyOrder) {
  struct Case {
    std::string text;
    Names names;
  } cases[] = {
      {"", {}},
      {"lib\n", {"lib"}},
      {"tool\napp\nlib\n", {"app", "lib", "tool"}},
      {"tool\nlib", {"lib", "tool"}},  // written by hand, without the last line end
      {std::string(63, 'a') + "\n", {std::string(63, 'a')}},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_holds(c.text), c.names) << c.text;
}

// Spaces, carriage returns and zero bytes count as part of the name and make it invalid. The
// zero-byte case passes its length, 5, because a plain C string would end after "li".
TEST(Holds, RefusesTheFirstLineThatIsNotANewName) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"\n", "invalid holds file: line 1"},
      {"lib\n\ntool\n", "invalid holds file: line 2"},
      {"lib\ntool\nlib\n", "invalid holds file: line 3"},
      {"Lib\n", "invalid holds file: line 1"},
      {"lib \n", "invalid holds file: line 1"},
      {"lib\r\n", "invalid holds file: line 1"},
      {std::string(64, 'a') + "\n", "invalid holds file: line 1"},
      {std::string("li\0b\n", 5), "invalid holds file: line 1"},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(fails_with([&] { parse_holds(c.text); }, c.message)) << c.text;
}

TEST(Holds, WritesSortedNamesOnceEachThatReadBack) {
  Names names = {"tool", "app", "tool", "lib"};
  EXPECT_EQ(holds_text(names), "app\nlib\ntool\n");
  EXPECT_EQ(parse_holds(holds_text(names)), (Names{"app", "lib", "tool"}));
  EXPECT_EQ(holds_text({}), "");
}

}  // namespace
