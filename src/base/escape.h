// Text from packages and repositories on the user's screen.
//
// A description or any other text a publisher wrote may hold control
// characters that retitle or clear a terminal, move its cursor or hide what
// follows. Every line that shows such text passes it through visible(): a
// control character (below 0x20, and 0x7f) becomes the four characters
// "\xNN"; on a terminal so does each byte of a C1 control (0x80 to 0x9f),
// whether it stands alone outside valid UTF-8 or is a code point U+0080 to
// U+009F, since terminals act on both. Everything else, valid UTF-8 and
// backslashes included, is shown as it is.
#pragma once

#include <stdio.h>

#include <string>
#include <string_view>

// The text as it can be shown safely; `terminal` adds the C1 rule.
std::string visible(std::string_view text, bool terminal);

// The same for a line written to `stream`, which is a terminal or not.
std::string visible(std::string_view text, FILE *stream);
