/*
 * Checks visible() against a table, running each text through both modes and comparing the result
 * with that mode's expected column. Rows whose two columns differ are those where the C1 rule
 * applies.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

namespace {

// The stream overload is not exercised here, so the result does not depend on where the test's
// output goes.
TEST(Visible, EscapesControlsAndOnATerminalC1) {
  struct Case {
    const char *label;
    std::string text;
    std::string piped;     // not a terminal
    std::string terminal;  // on a terminal
  };
  // A hex escape takes in every hex digit after it, so literals such as "a\x9b" "2Jb" are split to
  // end the escape before the 2. The NUL row passes its length, 4, because construction from a
  // plain literal would stop at the NUL.
  const Case cases[] = {
      {"plain", "Prints a greeting", "Prints a greeting", "Prints a greeting"},
      {"empty", "", "", ""},
      {"title change", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
      {"clear screen", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"newline, tab, carriage return", "a\nb\tc\r", "a\\x0ab\\x09c\\x0d", "a\\x0ab\\x09c\\x0d"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
      {"backslash stays", "a\\x1b", "a\\x1b", "a\\x1b"},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone CSI byte", "a\x9b" "2Jb", "a\x9b" "2Jb", "a\\x9b2Jb"},
      {"C1 as a code point", "a\xc2\x9b" "2J", "a\xc2\x9b" "2J", "a\\xc2\\x9b2J"},
      {"first and last C1 code points", "\xc2\x80" "a\xc2\x9f", "\xc2\x80" "a\xc2\x9f",
       "\\xc2\\x80a\\xc2\\x9f"},
      {"first and last C1 bytes", "\x80" "a\x9f", "\x80" "a\x9f", "\\x80a\\x9f"},
      {"U+00A0 is not C1", "a\xc2\xa0", "a\xc2\xa0", "a\xc2\xa0"},
      {"U+007F before C1 is DEL", "\x7f" "\xc2\x7f", "\\x7f\xc2\\x7f", "\\x7f\xc2\\x7f"},
      {"C1 byte inside valid UTF-8 stays", "\xe2\x80\x9c", "\xe2\x80\x9c", "\xe2\x80\x9c"},
      {"truncated sequence", "a\xe2\x80", "a\xe2\x80", "a\xe2\\x80"},
      {"overlong form", "\xe0\x80\x9b", "\xe0\x80\x9b", "\xe0\\x80\\x9b"},
      {"stray high byte outside C1 stays", "\xa0\xff", "\xa0\xff", "\xa0\xff"},
  };
  for (const Case &c : cases) {
    // EXPECT rather than ASSERT lets later rows run after a mismatch, and the label tells which
    // row failed.
    EXPECT_EQ(visible(c.text, false), c.piped) << c.label;
    EXPECT_EQ(visible(c.text, true), c.terminal) << c.label;
  }
}

}  // namespace
