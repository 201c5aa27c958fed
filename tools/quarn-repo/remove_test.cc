// Tests of choosing the entries that "remove" takes out.
#include "remove.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.h"

namespace repo_tool {

namespace {

using namespace tool_test;

// Four entries in index order. hello has two versions and is also the beginning of hello-extra, so
// a match by prefix instead of the whole name would show up as an entry too many taken out.
std::vector<Entry> sample() {
  std::vector<Entry> entries;
  for (const char *id : {"libgreet 1.0.0-r1", "hello 1.0.0-r1", "hello 1.1.0-r1", "hello-extra 1.0.0-r1"}) {
    std::string text = id;
    Entry e;
    e.name = text.substr(0, text.find(' '));
    e.version = text.substr(text.find(' ') + 1);
    entries.push_back(e);
  }
  return entries;
}

// Keeps the order of the entries, so that one string comparison checks both which entries there
// are and how they are ordered; no entries give "".
std::string names(const std::vector<Entry> &entries) {
  std::string out;
  for (const Entry &e : entries) out += (out.empty() ? "" : ",") + e.name + "=" + e.version;
  return out;
}

// Both expected lists are in the form names() returns.
struct RemoveCase {
  std::vector<std::string> operands;
  const char *left;
  const char *removed;
};

class RemainingEntries : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemainingEntries, TakeOutWhatTheOperandsName) {
  std::vector<Entry> removed, left;
  // remaining_entries appends to `removed`, which therefore starts empty. The 3 only appears in
  // refusals.
  ASSERT_TRUE(succeeds([&] { left = remaining_entries(sample(), GetParam().operands, 3, &removed); }));
  EXPECT_EQ(names(left), GetParam().left);
  EXPECT_EQ(names(removed), GetParam().removed);
}

// The cases after the first two cover an entry named by two operands, a repeated operand, and
// operands in another order than the index, the last leaving nothing.
INSTANTIATE_TEST_SUITE_P(
    Operands, RemainingEntries,
    ::testing::Values(
        RemoveCase{{"hello"}, "libgreet=1.0.0-r1,hello-extra=1.0.0-r1", "hello=1.0.0-r1,hello=1.1.0-r1"},
        RemoveCase{{"hello=1.1.0-r1"}, "libgreet=1.0.0-r1,hello=1.0.0-r1,hello-extra=1.0.0-r1",
                   "hello=1.1.0-r1"},
        RemoveCase{{"hello=1.1.0-r1", "hello"}, "libgreet=1.0.0-r1,hello-extra=1.0.0-r1",
                   "hello=1.0.0-r1,hello=1.1.0-r1"},
        RemoveCase{{"libgreet", "libgreet"}, "hello=1.0.0-r1,hello=1.1.0-r1,hello-extra=1.0.0-r1",
                   "libgreet=1.0.0-r1"},
        RemoveCase{{"hello-extra", "libgreet", "hello"}, "",
                   "libgreet=1.0.0-r1,hello=1.0.0-r1,hello=1.1.0-r1,hello-extra=1.0.0-r1"}));

// libgreet comes first and matches, so each case shows that a good operand does not make up for a
// bad one. The null `removed` is allowed: the entries taken out are then simply dropped.
TEST(RemainingEntries, RefuseAnOperandThatMatchesNothing) {
  struct Case {
    std::string operand, message;
  };
  for (const Case &c : std::vector<Case>{
           {"nothere", "no entry nothere in generation 3"},
           {"hello=9.0.0-r1", "no entry hello=9.0.0-r1 in generation 3"},
           {"hell", "no entry hell in generation 3"},
           {"hello=", "invalid package hello=; give NAME or NAME=VERSION"},
           {"=1.0.0-r1", "invalid package =1.0.0-r1; give NAME or NAME=VERSION"},
           {"Hello", "invalid package Hello; give NAME or NAME=VERSION"},
       })
    EXPECT_TRUE(fails_with([&] { remaining_entries(sample(), {"libgreet", c.operand}, 3, nullptr); },
                           c.message))
        << c.operand;
}

}  // namespace

}  // namespace repo_tool
