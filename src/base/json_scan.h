// The value scanner of the JSON reader: the tokenizer runs it over a whole
// text, and the splitter of large documents over single values to find where
// they end. Internal to the JSON units; everything else reads JSON through
// json.h.
#pragma once

#include "base/json.h"

// Reads the one value that starts at doc.pos (after white space), at `depth`,
// appending its tokens to doc and leaving the cursor one past it. Returns its
// token index, or -1 when the text there is not one value, lies deeper than
// json_depth_limit, or needs more tokens than doc's capacity.
int json_scan_value(JsonDoc &doc, int depth);
