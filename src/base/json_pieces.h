// Large documents read on many threads: the installed database and the
// repository indexes are one object whose "packages" array holds thousands
// of entries, far more work than the rest of the document. The splitter
// takes such a text apart at that array's elements without tokenizing it
// whole, so that each element is parsed (and read) on its own, side by side.
//
// A reader calls split_json_array(), which parses the outline; when it says
// yes, the reader parses every element with parse_json_owned() at
// JsonPieces::element_depth and reads them. When the split is refused, or a
// piece is, the reader parses the whole text instead, which reports every
// refusal with its usual message: a split never accepts what the whole
// document would refuse.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// A large document in pieces that can be parsed side by side: the elements
// of one array member of its top-level object, and the document with that
// array emptied (its outline). When the outline and every element, parsed
// with parse_json at the element's depth, are accepted, so is the whole
// document, with the same values: the pieces put back together are the text.
struct JsonPieces {
  std::string outline_text;
  std::unique_ptr<JsonDoc> outline;        // outline_text parsed
  std::vector<std::string_view> elements;  // views into the text split
  static constexpr int element_depth = 2;  // top-level object, array, element
};

// Splits `text` at the elements of the array that is member `key` of its
// top-level object, looking for the separator between its first two elements
// wherever the elements are written alike (objects, one separator text, the
// same first key). False, with nothing reported, when the text is not split
// this way or its outline is refused; the caller then parses the whole text,
// which gives every refusal its usual message.
bool split_json_array(std::string_view text, std::string_view key, JsonPieces *out);

// parse_json of a document whose byte size, not its token count, is the limit
// that matters (the token capacity is json_tokens_for its length), at
// `depth`, whose text `owner` keeps: what is read from it may refer to the
// text rather than copy it.
std::unique_ptr<JsonDoc> parse_json_owned(std::string_view text,
                                          const std::shared_ptr<const void> &owner,
                                          int depth = 0);
