/*
 * Table-driven GoogleTest cases fix how version texts are parsed and ordered, how dependency
 * expressions are split and how constraints are judged. Tables of valid input compare the returned
 * values, while tables of bad input give fails_with() the expected message, so the wording and the
 * order in which problems are found are part of what is tested. One test passes the constraint
 * from dependency() on to satisfies(); the other satisfies() tests supply constraint text
 * directly. The tests share no state, only the padded_version() helper, so they may run in any
 * order.
 */
#include "pkg/version.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::succeeds;

// A version text of exactly `length` characters: 1.2.3-r4 behind leading zeros.
std::string padded_version(size_t length) {
  // The suffix is 8 characters, so length must be at least 8: the subtraction is unsigned and
  // would wrap to a huge count below that. The zeros run into the first component, so
  // padded_version(63) is 55 zeros followed by 1.2.3-r4 and still means version 1.2.3-r4.
  return std::string(length - 8, '0') + "1.2.3-r4";
}

TEST(Version, AcceptsExactlyTheFourComponentForm) {
  struct Case {
    std::string text;
    Version want;
  };
  // 4294967295 is 2^32 - 1, the largest value a component can hold, and one row puts it in all
  // four positions at once.
  const Case cases[] = {
      {"0.0.0-r0", {{0, 0, 0, 0}}},
      {"1.2.3-r4", {{1, 2, 3, 4}}},
      {"4294967295.4294967295.4294967295-r4294967295",
       {{4294967295u, 4294967295u, 4294967295u, 4294967295u}}},
      {"01.002.3-r04", {{1, 2, 3, 4}}},
      // Leading zeros never count towards the overflow bound.
      {"00000000000000000000004294967295.0.0-r0", {{4294967295u, 0, 0, 0}}},
      {"10.20.30-r40", {{10, 20, 30, 40}}},
  };
  for (const Case &c : cases) {
    // No case expects a 9 in any component, so a part that version() left unwritten would show up
    // as a mismatch below.
    Version v{{9, 9, 9, 9}};
    EXPECT_TRUE(succeeds([&] { version(c.text, v); })) << c.text;
    for (int k = 0; k < 4; k++) EXPECT_EQ(v.part[k], c.want.part[k]) << c.text << " part " << k;
  }
}

TEST(Version, RefusesEverythingElseWithTheFirstProblem) {
  struct Case {
    std::string text;
    // The message quotes the text unchanged, spaces included. That is why the empty text and the
    // one with a leading space both expect two spaces after "version".
    std::string message;
  };
  // The first four rows put 2^32, one past the limit, in each component in turn. The syntax errors
  // come in two wordings: the "(use A.B.C-rN)" hint is expected where a component lacks its first
  // digit, and is absent where a separator is wrong or text follows N.
  const Case cases[] = {
      {"4294967296.0.0-r0", "version overflow"},
      {"0.4294967296.0-r0", "version overflow"},
      {"0.0.4294967296-r0", "version overflow"},
      {"0.0.0-r4294967296", "version overflow"},
      {"18446744073709551616.0.0-r0", "version overflow"},  // 2^64: must not wrap
      {"99999999999999999999999999999.0.0-r0", "version overflow"},
      // Left to right: the overflow comes before the later syntax error, and a
      // syntax error before a later overflow.
      {"4294967296.x", "version overflow"},
      {"0.0.0-r4294967296 ", "version overflow"},
      {"1.x.4294967296-r0", "invalid version 1.x.4294967296-r0 (use A.B.C-rN)"},
      // A component that does not start with a digit.
      {"", "invalid version  (use A.B.C-rN)"},
      {"1.2.3-r", "invalid version 1.2.3-r (use A.B.C-rN)"},
      {"1..2.3-r0", "invalid version 1..2.3-r0 (use A.B.C-rN)"},
      {"1.2.-r0", "invalid version 1.2.-r0 (use A.B.C-rN)"},
      {"+1.2.3-r4", "invalid version +1.2.3-r4 (use A.B.C-rN)"},
      {"-1.2.3-r4", "invalid version -1.2.3-r4 (use A.B.C-rN)"},
      {"1.-2.3-r4", "invalid version 1.-2.3-r4 (use A.B.C-rN)"},
      {"1.2.3-r-4", "invalid version 1.2.3-r-4 (use A.B.C-rN)"},
      {" 1.2.3-r4", "invalid version  1.2.3-r4 (use A.B.C-rN)"},
      {"v1.2.3-r4", "invalid version v1.2.3-r4 (use A.B.C-rN)"},
      {"=1.0.0-r0", "invalid version =1.0.0-r0 (use A.B.C-rN)"},
      // A wrong separator, a missing "-r", or text after N.
      {"1.2.3", "invalid version 1.2.3"},
      {"1.2", "invalid version 1.2"},
      {"1", "invalid version 1"},
      {"1.2-r3", "invalid version 1.2-r3"},
      {"1,2,3-r4", "invalid version 1,2,3-r4"},
      {"1.2.3.4-r0", "invalid version 1.2.3.4-r0"},
      {"1.2.3-", "invalid version 1.2.3-"},
      {"1.2.3r4", "invalid version 1.2.3r4"},
      {"1.2.3-R4", "invalid version 1.2.3-R4"},
      {"1.2.3_r4", "invalid version 1.2.3_r4"},
      {"1.2.3-r4 ", "invalid version 1.2.3-r4 "},
      {"1.2.3-r4.5", "invalid version 1.2.3-r4.5"},
      {"1.2.3-r4x", "invalid version 1.2.3-r4x"},
      {"1.2.3-r4-r5", "invalid version 1.2.3-r4-r5"},
  };
  for (const Case &c : cases) {
    // Left uninitialised on purpose of the check: only the refusal matters here, and the test does
    // not read v afterwards.
    Version v;
    EXPECT_TRUE(fails_with([&] { version(c.text, v); }, c.message)) << '"' << c.text << '"';
  }
}

TEST(VersionCmp, OrdersNumericallyByComponentSignificance) {
  struct Case {
    const char *a;
    const char *b;
    int want;  // version_cmp(a, b); the reverse must give the opposite
  };
  // In the rows from 2.0.0-r0 to 0.0.1-r0 the winner is ahead in one component and behind or level
  // in the less significant ones, so a comparison that weighed a lower component first would fail.
  // The r4294967295 against r0 row rules out signed comparison, where 4294967295 would become -1
  // and sort below 0.
  const Case cases[] = {
      {"1.2.3-r10", "1.2.3-r9", 1},
      {"2.0.0-r0", "1.99.99-r99", 1},
      {"1.0.0-r0", "0.9.9-r9", 1},
      {"0.1.0-r0", "0.0.9-r9", 1},
      {"0.0.1-r0", "0.0.0-r9", 1},
      {"0.0.0-r1", "0.0.0-r0", 1},
      {"0.0.10-r0", "0.0.9-r0", 1},
      // Compared as unsigned 32-bit numbers.
      {"4294967295.0.0-r0", "2147483648.0.0-r0", 1},
      {"0.0.0-r4294967295", "0.0.0-r0", 1},
      {"01.002.3-r04", "1.2.3-r4", 0},
      {"4294967295.4294967295.4294967295-r4294967295",
       "4294967295.4294967295.4294967295-r4294967295", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(version_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; for the equal pairs -0 is still 0, so both
    // directions expect equality.
    EXPECT_EQ(version_cmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionCmp, ParsesTheFirstTextFirst) {
  // Both texts are invalid, so the message shows which one was parsed first. The next check makes
  // the first text valid to show that the second is then parsed too.
  EXPECT_TRUE(fails_with([] { version_cmp("1.2.3", "x"); }, "invalid version 1.2.3"));
  EXPECT_TRUE(fails_with([] { version_cmp("1.2.3-r4", "x"); }, "invalid version x (use A.B.C-rN)"));
}

TEST(Dependency, SplitsAtTheFirstSpace) {
  struct Case {
    std::string expression;
    std::string name;
    std::string constraint;
  };
  // 63 is dependency_name_limit, the longest name allowed; RefusesBadNames covers 64.
  const std::string name63(63, 'a');
  const Case cases[] = {
      {"foo", "foo", ""},
      {"foo ", "foo", ""},
      {"foo >=1.0.0-r0", "foo", ">=1.0.0-r0"},
      {"foo  >=1.0.0-r0", "foo", " >=1.0.0-r0"},
      {"foo >=1.0.0-r0 ,<2.0.0-r0", "foo", ">=1.0.0-r0 ,<2.0.0-r0"},
      // The constraint is not examined while splitting.
      {"foo bar baz", "foo", "bar baz"},
      {"lib-x_y.2", "lib-x_y.2", ""},
      {name63 + " =1.0.0-r0", name63, "=1.0.0-r0"},
  };
  for (const Case &c : cases) {
    // d.constraint is a view into c.expression, which lives in the cases table, so it is still
    // valid when compared after the lambda has returned.
    Dependency d;
    EXPECT_TRUE(succeeds([&] { d = dependency(c.expression); })) << c.expression;
    EXPECT_EQ(d.name, c.name) << c.expression;
    EXPECT_EQ(d.constraint, c.constraint) << c.expression;
  }
}

TEST(Dependency, RefusesBadNames) {
  struct Case {
    std::string expression;
    std::string message;
  };
  // Without a space the whole expression counts as the name. So foo>=1.0.0-r0 is refused for the
  // characters in its name, not for its constraint, and a leading space leaves an empty name.
  const Case cases[] = {
      {"", "invalid dependency"},
      {" >=1.0.0-r0", "invalid dependency"},
      {std::string(64, 'a'), "invalid dependency"},
      {std::string(64, 'a') + " >=1.0.0-r0", "invalid dependency"},
      // The length is judged before the characters.
      {std::string(64, 'A'), "invalid dependency"},
      {"foo>=1.0.0-r0", "invalid dependency name"},
      {"Foo", "invalid dependency name"},
      {"foo\t>=1.0.0-r0", "invalid dependency name"},
      {"foo/bar", "invalid dependency name"},
  };
  for (const Case &c : cases)
    EXPECT_TRUE(fails_with([&] { dependency(c.expression); }, c.message))
        << '"' << c.expression << '"';
}

// What a candidate version gets against a whole dependency expression.
TEST(Dependency, ExpressionsWithoutConstraintAcceptAnyVersion) {
  for (const char *expression : {"foo", "foo "}) {
    Dependency d = dependency(expression);
    EXPECT_TRUE(satisfies("0.0.0-r0", d.constraint)) << expression;
    EXPECT_TRUE(satisfies("4294967295.4294967295.4294967295-r4294967295", d.constraint));
    // Nothing is parsed when there is nothing to test.
    EXPECT_TRUE(satisfies("not a version", d.constraint)) << expression;
  }
  // The split drops one space only, so the constraint here is " >=1.0.0-r0" and satisfies() has to
  // skip the space that remains.
  Dependency d = dependency("foo  >=1.0.0-r0");
  EXPECT_TRUE(satisfies("1.0.0-r0", d.constraint));
  EXPECT_FALSE(satisfies("0.9.0-r0", d.constraint));
}

TEST(Satisfies, DecidesEachClause) {
  struct Case {
    const char *version;
    std::string constraint;
    bool want;
  };
  // 63 is version_text_limit. The padding adds only zeros, so this text equals 1.2.3-r4 and the
  // "=" rows that use it must hold.
  const std::string v63 = padded_version(63);
  // The single-operator rows try a candidate equal to, above and below the clause version, which
  // separates the strict operators from those that allow equality. Clauses joined by "," must all
  // hold: 1.5.0-r1 passes the first two clauses of its row and fails on =1.5.0-r0.
  const Case cases[] = {
      {"1.2.3-r4", "=1.2.3-r4", true},
      {"1.2.3-r3", "=1.2.3-r4", false},
      {"1.2.3-r5", "=1.2.3-r4", false},
      {"01.2.3-r004", "=1.02.3-r4", true},
      {"1.2.3-r4", ">1.2.3-r4", false},
      {"1.2.3-r5", ">1.2.3-r4", true},
      {"1.2.3-r3", ">1.2.3-r4", false},
      {"1.2.3-r4", ">=1.2.3-r4", true},
      {"1.2.3-r5", ">=1.2.3-r4", true},
      {"1.2.3-r3", ">=1.2.3-r4", false},
      {"1.2.3-r4", "<1.2.3-r4", false},
      {"1.2.3-r3", "<1.2.3-r4", true},
      {"1.2.3-r5", "<1.2.3-r4", false},
      {"1.2.3-r4", "<=1.2.3-r4", true},
      {"1.2.3-r3", "<=1.2.3-r4", true},
      {"1.2.3-r5", "<=1.2.3-r4", false},
      // Numeric, not textual.
      {"1.2.3-r10", ">1.2.3-r9", true},
      {"2.0.0-r0", ">1.99.99-r99", true},
      // Spaces around operators and before a ",".
      {"1.5.0-r0", ">=1.0.0-r0 ,<2.0.0-r0", true},
      {"2.0.0-r0", ">=1.0.0-r0 ,<2.0.0-r0", false},
      {"0.9.9-r9", ">=1.0.0-r0 ,<2.0.0-r0", false},
      {"1.0.0-r0", "  >=  1.0.0-r0  ,  <=  1.0.0-r0  ", true},
      {"1.5.0-r0", ">1.0.0-r0,<2.0.0-r0,=1.5.0-r0", true},
      {"1.5.0-r1", ">1.0.0-r0,<2.0.0-r0,=1.5.0-r0", false},
      // The clause version may be 63 characters, trailing spaces aside.
      {"1.2.3-r4", "=" + v63, true},
      {"1.2.3-r4", "=" + v63 + "   ", true},
      // A failing clause ends the test before later clauses are examined.
      {"1.0.0-r0", ">=2.0.0-r0,~~~", false},
      {"1.0.0-r0", "<1.0.0-r0,>=garbage", false},
      {"1.0.0-r0", ">1.0.0-r0,>=", false},
      {"1.0.0-r0", "<1.0.0-r0,=" + padded_version(64), false},
      {"1.0.0-r0", ">2.0.0-r0,", false},
      {"1.0.0-r0", ">2.0.0-r0,   ", false},
  };
  for (const Case &c : cases) {
    // Starting from the opposite of the expected answer means that a call which never assigns got
    // also fails the comparison below.
    bool got = !c.want;
    EXPECT_TRUE(succeeds([&] { got = satisfies(c.version, c.constraint); }))
        << c.version << " against \"" << c.constraint << '"';
    EXPECT_EQ(got, c.want) << c.version << " against \"" << c.constraint << '"';
  }
}

TEST(Satisfies, RefusesSyntaxErrorsItReaches) {
  struct Case {
    const char *version;
    std::string constraint;
    std::string message;
  };
  // Constraint errors quote the whole constraint, while version errors quote only the version text
  // of the clause. An empty constraint holds, but one made of spaces is refused. After a "," the
  // two differ again: nothing at all gives "empty dependency constraint", and spaces alone give
  // the "invalid" message. The 64-character version would equal 1.2.3-r4 if parsed, yet its length
  // alone refuses it, even ahead of a bad candidate such as 1.2.
  const Case cases[] = {
      {"1.0.0-r0", "   ", "invalid dependency constraint    "},
      {"1.0.0-r0", "~1.0.0-r0", "invalid dependency constraint ~1.0.0-r0"},
      {"1.0.0-r0", "!=1.0.0-r0", "invalid dependency constraint !=1.0.0-r0"},
      {"1.0.0-r0", ",>=1.0.0-r0", "invalid dependency constraint ,>=1.0.0-r0"},
      {"1.0.0-r0", "1.0.0-r0", "invalid dependency constraint 1.0.0-r0"},
      // Only the space character is white space.
      {"1.0.0-r0", "\t>=1.0.0-r0", "invalid dependency constraint \t>=1.0.0-r0"},
      {"1.0.0-r0", ">=\t1.0.0-r0", "invalid version \t1.0.0-r0 (use A.B.C-rN)"},
      // After a holding clause, what follows the "," is read.
      {"1.0.0-r0", ">=1.0.0-r0,   ", "invalid dependency constraint >=1.0.0-r0,   "},
      {"1.0.0-r0", ">=1.0.0-r0,~", "invalid dependency constraint >=1.0.0-r0,~"},
      {"1.0.0-r0", ">=1.0.0-r0,", "empty dependency constraint"},
      {"1.0.0-r0", ">=1.0.0-r0 ,", "empty dependency constraint"},
      {"1.0.0-r0", ">=1.0.0-r0,<2.0", "invalid version 2.0"},
      {"1.0.0-r0", ">=1.0.0-r0,<", "invalid dependency version"},
      // An operator without a version.
      {"1.0.0-r0", ">=", "invalid dependency version"},
      {"1.0.0-r0", ">=   ", "invalid dependency version"},
      {"1.0.0-r0", "=,<2.0.0-r0", "invalid dependency version"},
      {"1.0.0-r0", "=" + padded_version(64), "invalid dependency version"},
      // A second "=" belongs to the version text; so does "=" after a space.
      {"1.0.0-r0", "==1.0.0-r0", "invalid version =1.0.0-r0 (use A.B.C-rN)"},
      {"1.0.0-r0", "> =1.0.0-r0", "invalid version =1.0.0-r0 (use A.B.C-rN)"},
      {"1.0.0-r0", "=>1.0.0-r0", "invalid version >1.0.0-r0 (use A.B.C-rN)"},
      {"1.0.0-r0", ">=1.0.0-r0 x", "invalid version 1.0.0-r0 x"},
      // The candidate is parsed before the clause version, but only once the
      // operator and the clause text have been read.
      {"1.2", ">=x", "invalid version 1.2"},
      {"1.2", ">=1.0.0-r0", "invalid version 1.2"},
      {"1.2", "~1.0.0-r0", "invalid dependency constraint ~1.0.0-r0"},
      {"1.2", ">=", "invalid dependency version"},
      {"1.2", ">=" + padded_version(64), "invalid dependency version"},
  };
  // The returned bool is ignored because each row must end in a failure before there is an answer.
  for (const Case &c : cases)
    EXPECT_TRUE(fails_with([&] { satisfies(c.version, c.constraint); }, c.message))
        << c.version << " against \"" << c.constraint << '"';
}

}  // namespace
