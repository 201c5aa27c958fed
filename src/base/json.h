// Strict JSON reader: a one-pass tokenizer into a flat token array, readers of
// single tokens, and an access layer that adds the program's policy.
//
// A parsed document is one JsonDoc whose tokens are numbered in the order
// their values begin in the text (token 0 is the top-level value). Navigation
// is by index: the first child of container p is p + 1 (when it is not empty),
// the sibling after child k is tokens[k].next, and the children end at
// tokens[p].next. An object's children alternate key, value.
//
// The tokenizer and token readers report refusals by a negative result and
// never call fail(); the access layer (parse_json, object_fields, jstr, jnum,
// strings) reports through fail() with messages that name the key. Large
// documents are taken apart and read side by side through json_pieces.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

enum JsonKind : int32_t {
  JSON_OBJECT = 0,
  JSON_ARRAY = 1,
  JSON_STRING = 2,
  JSON_NUMBER = 3,
  JSON_BOOLEAN = 4,
  JSON_NULL = 5,
};

// Sixteen bytes: a large document holds hundreds of thousands of tokens.
struct JsonToken {
  uint32_t start;         // offset of the first character (opening quote or bracket)
  uint32_t end;           // offset one past the last character
  int32_t next;           // index of the first token after this value's subtree
  uint32_t kind : 3;      // a JsonKind
  uint32_t escaped : 1;   // a string with a backslash in it
  int32_t children : 28;  // array: elements; object: keys + values; else 0
};
static_assert(sizeof(JsonToken) == 16);

// The longest text the tokenizer reads: offsets and counts fit the token (an
// array of 2^28 bytes has at most 2^27 - 1 elements). The installed database
// may be this large.
inline constexpr uint64_t json_text_limit = uint64_t{1} << 28;

// Token capacity of every document except the transaction journal's.
inline constexpr int32_t json_default_tokens = 32768;
// A value at this depth is refused (the top-level value is at depth 0).
inline constexpr int json_depth_limit = 33;
// Keys are decoded into buffers of this many bytes, terminating zero included.
inline constexpr size_t json_key_capacity = 128;
// Longest number text that json_integer reads.
inline constexpr size_t json_integer_digits = 31;
// Most elements that strings() reads.
inline constexpr int json_list_limit = 32;

// A token capacity that no text of `len` bytes can exceed: every value but the
// last needs a byte of its own and a separator. For documents whose size
// bound, not their token count, is the limit that matters.
inline int32_t json_tokens_for(uint64_t len) {
  uint64_t bound = len / 2 + 2;
  if (bound < static_cast<uint64_t>(json_default_tokens)) return json_default_tokens;
  return bound > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bound);
}

struct JsonDoc {
  const char *text = nullptr;  // not owned: must outlive the document
  uint64_t len = 0;
  uint64_t pos = 0;  // read cursor while parsing
  int32_t ntokens = 0;
  int32_t capacity = 0;   // most tokens the document may hold; fixed when it is made
  int32_t allocated = 0;  // size of `tokens`: grows towards capacity while parsing
  std::unique_ptr<JsonToken[]> tokens;
  // The text's owner, when it is shared: what is read from the document may
  // then refer to the text rather than copy it. Set by the caller.
  std::shared_ptr<const void> owner;

  explicit JsonDoc(int32_t token_capacity = json_default_tokens);
};

// Tokenizer: parses the whole text into doc (whose capacity is kept). Returns 0
// when the text is exactly one JSON value with only white space around it.
// `depth` is the depth the value has in a larger document it was taken from.
int json_parse(JsonDoc &doc, const char *text, uint64_t len, int depth = 0);

// Token readers. An index of -1, one past the tokens, or a token of the wrong
// kind is treated as absent and gives -1.
//
// Decodes a string token into out; returns the byte count (at most
// capacity - 1, then a terminating zero) or -1. Code point 0 is refused.
int json_string(const JsonDoc &doc, int index, char *out, size_t capacity);
// Same rules, decoded into a std::string.
int json_string(const JsonDoc &doc, int index, std::string &out, size_t capacity);
// Token index of the value of member `key`, or -1 when absent or ambiguous.
int json_get(const JsonDoc &doc, int object, std::string_view key);
// A number token read as a signed 64-bit integer with nothing left over.
int json_integer(const JsonDoc &doc, int index, int64_t *value_out);
// A boolean token: 1 for true, 0 for false.
int json_boolean(const JsonDoc &doc, int index, int *flag_out);

// Access layer. parse_json refuses bad grammar, too many tokens, too deep
// nesting and duplicate keys in any object. The text must outlive the result.
std::unique_ptr<JsonDoc> parse_json(const char *text, uint64_t len,
                                    int32_t token_capacity = json_default_tokens, int depth = 0);
inline std::unique_ptr<JsonDoc> parse_json(const std::string &text,
                                           int32_t token_capacity = json_default_tokens) {
  return parse_json(text.data(), text.size(), token_capacity);
}
// Refuses a non-object and any key that is not one of `allowed`, written as
// "|key1||key2|" (each permitted key between its own pair of bars).
void object_fields(const JsonDoc &doc, int object, std::string_view allowed);
// object_fields and json_get for every allowed key in one pass over the
// members: refuses what object_fields refuses, with its messages, and puts in
// values[i] the token index of the value of names[i] (-1 when absent).
// Readers of large documents use it: their objects are not scanned once for
// each key they read.
void object_members(const JsonDoc &doc, int object, const std::string_view *names, size_t count,
                    int *values);
template <size_t N>
void object_members(const JsonDoc &doc, int object, const std::string_view (&names)[N],
                    int (&values)[N]) {
  object_members(doc, object, names, N, values);
}
// Required string member of at most capacity - 1 decoded bytes.
std::string jstr(const JsonDoc &doc, int object, std::string_view key, size_t capacity);
// Required non-negative integer member.
int64_t jnum(const JsonDoc &doc, int object, std::string_view key);
// The same for a value already looked up (token index `value`, -1 when
// absent); `key` names it in the message.
std::string jstr_value(const JsonDoc &doc, int value, std::string_view key, size_t capacity);
int64_t jnum_value(const JsonDoc &doc, int value, std::string_view key);
// Reads an array of strings into out[0..count), each of at most stride - 1
// bytes; out must have json_list_limit slots. The caller has checked that
// `array` is an array token.
void strings(const JsonDoc &doc, int array, std::string *out, size_t stride, int *count_out);
