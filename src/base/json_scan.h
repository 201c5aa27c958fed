// The value scanner of the JSON reader: the tokenizer of json.cc runs it over
// a whole text, and the splitter of json_pieces.cc over single values to find
// where they end. Internal to those two units; everything else reads JSON
// through json.h and json_pieces.h.
#pragma once

#include "base/json.h"

// The four characters of JSON white space.
inline bool json_is_space(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// Reads the one value that starts at doc.pos (after white space), at `depth`,
// appending its tokens to doc and leaving the cursor one past it. Returns its
// token index, or -1 when the text there is not one value, lies deeper than
// json_depth_limit, or needs more tokens than doc's capacity.
int json_scan_value(JsonDoc &doc, int depth);
