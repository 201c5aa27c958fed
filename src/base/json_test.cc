/*
 * Checks the JSON reader from the bottom up: which texts json_parse accepts, the token array it
 * builds, the readers of single tokens, and last the access layer, whose refusals are told apart
 * by message. The tests loop over local tables of cases, with SCOPED_TRACE naming the case in a
 * failure. A JsonDoc points into its text instead of holding a copy, so a text has to stay alive
 * while its document is read, and the tables and helpers are arranged around that. Where
 * parse_json would refuse a document outright, for example for a repeated key, a test calls
 * json_parse or builds a token by hand to reach the lower layer.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using namespace std::string_literals;
using base_test::fails_with;
using base_test::succeeds;

// The one message parse_json gives for bad grammar, too many tokens and too deep nesting alike, so
// the tests of all three share it. Duplicate and undecodable keys have messages of their own.
const char *const invalid_json = "invalid or overly complex JSON";

// The text in a heap block of exactly its length, so that AddressSanitizer
// reports any read past the end: the reader must stop at `len` and never rely
// on a terminating zero.
class ExactText {
 public:
  // An empty text is fine here: new char[0] gives a valid pointer to no bytes, and memcpy then
  // copies nothing. The empty case of the grammar table depends on this.
  explicit ExactText(const std::string &text) : size_(text.size()), bytes_(new char[text.size()]) {
    memcpy(bytes_.get(), text.data(), text.size());
  }
  const char *data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  // Frees the block with the object, so an ExactText must be declared before the document that
  // points into it and outlive its use.
  std::unique_ptr<char[]> bytes_;
};

// parse_json that records a Failure as a test failure and gives nullptr. The
// document points into `text`, which must outlive it.
std::unique_ptr<JsonDoc> must_parse(const std::string &text) {
  // Stays null when parse_json fails, because the assignment is never reached. Callers have to
  // test the result before they use it.
  std::unique_ptr<JsonDoc> doc;
  EXPECT_TRUE(succeeds([&] { doc = parse_json(text); })) << text;
  return doc;
}
// Makes passing a temporary a compile error. Its characters would be gone at the end of the
// statement while the returned document still pointed at them. A string literal is caught too,
// since it converts to a temporary std::string.
std::unique_ptr<JsonDoc> must_parse(std::string &&text) = delete;

// `depth` opening brackets, the inner text, and the closing brackets.
std::string nest(int depth, const std::string &inner) {
  // The outermost bracket is at depth 0, so the innermost is at depth - 1 and the inner text at
  // `depth`: nest(32, "0") puts the number at depth 32.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` nested objects, each the value of key "k" in the one around it.
std::string nest_objects(int depth, const std::string &innermost) {
  std::string text;
  // Starts at 1 because the innermost text counts as one of the `depth` levels: nest_objects(3,
  // "{}") writes two wrappers and gives {"k":{"k":{}}}. `depth` must be at least 1, or the count
  // of closing braces below would be negative.
  for (int i = 1; i < depth; i++) text += "{\"k\":";
  return text + innermost + std::string(depth - 1, '}');
}

// An array of `count` zeros.
std::string zeros(int count) {
  std::string text = "[";
  // The result takes count + 1 tokens, one for the array and one for each number, which is what
  // the capacity test counts on.
  for (int i = 0; i < count; i++) text += i ? ",0" : "0";
  return text + "]";
}

// Keys "k00", "k01", ... (each with value 0) as the members of an object, with the
// given extra members after them.
std::string many_keys(int count, const std::string &extra) {
  std::string text = "{";
  for (int i = 0; i < count; i++) {
    // Pads to two digits, so the names have one length and the same form for counts up to 100.
    const std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    text += (i ? ",\"" : "\"") + key + "\":0";
  }
  // The extra members are appended as they stand, so they must bring their own leading comma, as
  // in ",\"k05\":1".
  return text + extra + "}";
}

// Both entry points get the same text and must agree. The table has no repeated or undecodable
// key, so parse_json has no reason beyond the grammar to refuse a case.
TEST(JsonGrammar, AcceptsExactlyOneValueWithWhiteSpaceAround) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      // Numbers.
      {"0", true},
      {"-0", true},
      {"10", true},
      {"1.5", true},
      {"1e5", true},
      {"2E-3", true},
      {"1E+2", true},
      {"-1.5e-10", true},
      {"0.0", true},
      {"0e0", true},
      {"123456789012345678901234567890", true},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"1E-", false},
      {"-", false},
      {"-a", false},
      {"--1", false},
      {"0x10", false},
      {"1.5.2", false},
      {"1e5e5", false},
      {"NaN", false},
      {"Infinity", false},
      // Literals.
      {"true", true},
      {"false", true},
      {"null", true},
      {"True", false},
      {"nul", false},
      {"tru", false},
      {"fals", false},
      {"nulll", false},
      {"truefalse", false},
      // Containers.
      {"[]", true},
      {"{}", true},
      {"[ ]", true},
      {"{ }", true},
      {"[1,2,3]", true},
      {"[[],{}]", true},
      {"{\"a\":1}", true},
      {"{ \"a\" : [ true , false , null ] , \"b\" : { } }", true},
      {"[1,]", false},
      {"[,1]", false},
      {"[,]", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"{null:1}", false},
      {"{[]:1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"[1 2]", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"[", false},
      {"]", false},
      {"{", false},
      {"[[]", false},
      {"[1,2", false},
      {"{\"a\":1", false},
      {"[1true]", false},
      {"[true1]", false},
      // Strings.
      {"\"\"", true},
      {"\"abc\"", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"\"\\u00e9\\u00E9\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\uD83D\\uDE00\"", true},
      {"\"\\u0000\"", true},
      {"\"a\\tb\\nc\"", true},
      // Bytes from 127 up pass unchanged, valid UTF-8 or not.
      {"\"\x7f\x80\xff\xc3\"", true},
      {"\"abc", false},
      {"\"a\tb\"", false},
      {"\"a\nb\"", false},
      {"\"a\rb\"", false},
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"a\0b\""s, false},
      {"\"\\x\"", false},
      {"\"\\U0041\"", false},
      {"\"\\'\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\u\"", false},
      {"\"\\", false},
      {"\"\\u00", false},
      {"'a'", false},
      // Surrogates must come as a high and low pair.
      {"\"\\ud83d\"", false},
      {"\"\\ude00\"", false},
      {"\"\\ud83dx\"", false},
      {"\"\\ud83d\\u0041\"", false},
      {"\"\\ud83d\\n\"", false},
      {"\"\\ud83d\\ud83d\"", false},
      {"\"\\ude00\\ud83d\"", false},
      {"\"\\ud83d\\ude0\"", false},
      // White space is space, tab, carriage return and line feed only.
      {"", false},
      {" ", false},
      {" \t\r\n", false},
      {" \t\r\n{}\r\n\t ", true},
      {"\v1", false},
      {"\f1", false},
      {"1\v", false},
      {"\xc2\xa0"
       "1",
       false},
      // Anything after the value.
      {"1 2", false},
      {"{} x", false},
      {"[]]", false},
      {"\"a\"\"b\"", false},
      // A zero byte outside a string.
      {"1\0"s, false},
      {"\0"s, false},
      {"\0 1"s, false},
      {"[1,\0 2]"s, false},
      {"[1\0]"s, false},
      {"{\"a\"\0:1}"s, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    ExactText text(c.text);
    JsonDoc doc;
    // The refusal value is compared exactly: -1, not just some negative number.
    EXPECT_EQ(json_parse(doc, text.data(), text.size()), c.valid ? 0 : -1);
    if (c.valid)
      EXPECT_TRUE(succeeds([&] { parse_json(text.data(), text.size()); }));
    else
      EXPECT_TRUE(fails_with([&] { parse_json(text.data(), text.size()); }, invalid_json));
  }
}

// Here the buffer goes on after `len`, unlike in the test above, so a reader that looks too far
// finds plausible characters instead of the end of a block. "1e5" cut to two characters must be
// refused as "1e", not completed from the 5 that follows.
TEST(JsonGrammar, StopsAtTheGivenLength) {
  struct Case {
    std::string text;
    size_t len;
    int64_t end;  // end of token 0, or -1: refused
  };
  // The end recorded is that of the value, not of the text read: "{}  x" with length 4 takes in
  // the two spaces, but token 0 still ends at 2.
  const Case cases[] = {
      {"12", 1, 1},   {"truex", 4, 4},   {"{}  x", 4, 2}, {"\"a\"b", 3, 3},
      {"[1]", 2, -1}, {"\"ab\"", 3, -1}, {"1e5", 2, -1},  {"nul", 2, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" with length " + std::to_string(c.len));
    JsonDoc doc;
    EXPECT_EQ(json_parse(doc, c.text.data(), c.len), c.end < 0 ? -1 : 0);
    if (c.end >= 0) {
      // Token 0 is the top-level value, so its end shows where the tokenizer stopped reading the
      // value itself.
      EXPECT_EQ(doc.tokens[0].end, static_cast<uint64_t>(c.end));
    }
  }
}

// The expected contents of one JsonToken in plain integer types. The escaped flag has no
// counterpart here and is not compared.
struct Token {
  int32_t kind;
  uint64_t start, end;
  int32_t next, children;
};

TEST(JsonTokens, RecordKindSpanSubtreeAndChildren) {
  struct Case {
    std::string text;
    std::vector<Token> tokens;
  };
  // In the first case the array is token 2 and its subtree is tokens 2 to 6, so its next is 7, the
  // key "c". A key's next is its value (1 leads to 2), and the last child's next equals its
  // parent's: tokens 7 and 8 close the object, and token 8 has next 9, as token 0 does. The object
  // counts 4 children for two members, because keys and values both count.
  const Case cases[] = {
      {"{\"a\":[1,{\"b\":null}],\"c\":\"x\"}",
       {
           {JSON_OBJECT, 0, 28, 9, 4},
           {JSON_STRING, 1, 4, 2, 0},
           {JSON_ARRAY, 5, 19, 7, 2},
           {JSON_NUMBER, 6, 7, 4, 0},
           {JSON_OBJECT, 8, 18, 7, 2},
           {JSON_STRING, 9, 12, 6, 0},
           {JSON_NULL, 13, 17, 7, 0},
           {JSON_STRING, 20, 23, 8, 0},
           {JSON_STRING, 24, 27, 9, 0},
       }},
      // Spans exclude the white space around a value.
      {" [ -1.5e3 , \"x\\\"y\" , true , [ ] ] ",
       {
           {JSON_ARRAY, 1, 33, 5, 4},
           {JSON_NUMBER, 3, 9, 2, 0},
           {JSON_STRING, 12, 18, 3, 0},
           {JSON_BOOLEAN, 21, 25, 4, 0},
           {JSON_ARRAY, 28, 31, 5, 0},
       }},
      {"[[[]],false]",
       {
           {JSON_ARRAY, 0, 12, 4, 2},
           {JSON_ARRAY, 1, 5, 3, 1},
           {JSON_ARRAY, 2, 4, 3, 0},
           {JSON_BOOLEAN, 6, 11, 4, 0},
       }},
      {"\"s\"", {{JSON_STRING, 0, 3, 1, 0}}},
  };
  // One document, reused: every parse starts from an empty token list.
  JsonDoc doc;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // A parse that breaks off after the third comma comes before each case, so the document is
    // reused after a refusal as well as after a success. Tokens left from it would shift the
    // indexes or raise the count checked below.
    ASSERT_EQ(json_parse(doc, "[1,2,3,", 7), -1);
    ASSERT_EQ(json_parse(doc, c.text.data(), c.text.size()), 0);
    // Must be an ASSERT: the loop below indexes doc.tokens by the expected count and would read
    // entries that were never filled if there were fewer tokens.
    ASSERT_EQ(doc.ntokens, static_cast<int32_t>(c.tokens.size()));
    for (size_t i = 0; i < c.tokens.size(); i++) {
      SCOPED_TRACE("token " + std::to_string(i));
      const JsonToken &t = doc.tokens[i];
      const Token &e = c.tokens[i];
      EXPECT_EQ(t.kind, e.kind);
      EXPECT_EQ(t.start, e.start);
      EXPECT_EQ(t.end, e.end);
      EXPECT_EQ(t.next, e.next);
      EXPECT_EQ(t.children, e.children);
    }
  }
}

TEST(JsonString, DecodesEscapesIntoUtf8WithinTheCapacity) {
  struct Case {
    std::string json;
    size_t capacity;
    std::optional<std::string> expected;  // nullopt: refused
  };
  // The code points sit on both sides of the places where UTF-8 grows by a byte: 7f and 80, 7ff
  // and 800, then ffff and the first surrogate pair. A pair is joined as 0x10000 + (high - 0xd800)
  // * 0x400 + (low - 0xdc00), so d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600, which is the
  // four bytes f0 9f 98 80. The pair dbff dfff gives the highest code point, 0x10ffff.
  const Case cases[] = {
      {"\"\"", 1, ""},
      {"\"\"", 0, std::nullopt},
      {"\"abc\"", 4, "abc"},
      {"\"abc\"", 3, std::nullopt},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\\/\"", 9, "\b\f\n\r\t\"\\/"},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\\/\"", 8, std::nullopt},
      {"\"\\u0041\\u0061\"", 3, "Aa"},
      {"\"\\u0001\"", 2, "\x01"},
      {"\"\\u007f\"", 2, "\x7f"},
      {"\"\\u0080\"", 3, "\xc2\x80"},
      {"\"\\u00e9\"", 3, "\xc3\xa9"},
      {"\"\\u00E9\"", 3, "\xc3\xa9"},
      {"\"\\u00e9\"", 2, std::nullopt},
      {"\"\\u07ff\"", 3, "\xdf\xbf"},
      {"\"\\u0800\"", 4, "\xe0\xa0\x80"},
      {"\"\\uffff\"", 4, "\xef\xbf\xbf"},
      {"\"\\uffff\"", 3, std::nullopt},
      {"\"\\ud83d\\ude00\"", 5, "\xf0\x9f\x98\x80"},
      {"\"\\ud83d\\ude00\"", 4, std::nullopt},
      {"\"\\ud800\\udc00\"", 5, "\xf0\x90\x80\x80"},
      {"\"\\udbff\\udfff\"", 5, "\xf4\x8f\xbf\xbf"},
      {"\"x\\u00e9y\"", 5, "x\xc3\xa9y"},
      {"\"\x80\xff\x7f\"", 4, "\x80\xff\x7f"},
      // Code point 0 is never decoded, whatever the room.
      {"\"\\u0000\"", 100, std::nullopt},
      {"\"a\\u0000\"", 100, std::nullopt},
      {"\"\\u0000a\"", 100, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json + " capacity " + std::to_string(c.capacity));
    std::unique_ptr<JsonDoc> doc = must_parse(c.json);
    // must_parse has already recorded the failure, so the loop only has to move on to the next
    // case.
    if (!doc) continue;
    // The capacity handed over may be 100, more than this buffer has. That works only because
    // those texts decode to at most two bytes. An accepted case may decode to at most 30 bytes
    // here, since buffer[n + 1] is read as well.
    char buffer[32];
    // The filler makes stray writes visible: after a decode of n bytes and the zero, the byte at n
    // + 1 must still be '#'.
    memset(buffer, '#', sizeof buffer);
    int n = json_string(*doc, 0, buffer, c.capacity);
    std::string text = "unset";
    int m = json_string(*doc, 0, text, c.capacity);
    // After a refusal only the results are checked; what the outputs then hold is left open in
    // this test.
    if (!c.expected) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(m, -1);
      continue;
    }
    // Stops the test on a wrong count, because n is used as a length and an index in the next
    // lines.
    ASSERT_EQ(n, static_cast<int>(c.expected->size()));
    EXPECT_EQ(std::string(buffer, n), *c.expected);
    EXPECT_EQ(buffer[n], '\0');
    EXPECT_EQ(buffer[n + 1], '#') << "wrote past the terminating zero";
    EXPECT_EQ(m, static_cast<int>(c.expected->size()));
    EXPECT_EQ(text, *c.expected);
  }
}

// Readers treat -1, an index past the tokens and a token of another kind as
// absent.
TEST(JsonReaders, RefuseAbsentAndWrongKindTokens) {
  const std::string text = "[\"s\",1,true,null,{},[]]";
  std::unique_ptr<JsonDoc> doc = must_parse(text);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->ntokens, 7);
  // The first index that is no longer a token. It catches a check that is off by one, where 1000
  // would only catch a missing check.
  const int past = doc->ntokens;
  // 0 array, 1 string, 2 number, 3 boolean, 4 null, 5 empty object, 6 array
  struct Case {
    const char *reader;
    std::vector<int> refused;
  };
  // The first three lists leave out just the one index of the right kind: 1 for strings, 2 for
  // integers, 3 for booleans. The json_get list leaves out nothing, because the only object, token
  // 5, is empty and so has no member to find.
  const Case cases[] = {
      {"json_string", {-1, 0, 2, 3, 4, 5, 6, past, 1000}},
      {"json_integer", {-1, 0, 1, 3, 4, 5, 6, past, 1000}},
      {"json_boolean", {-1, 0, 1, 2, 4, 5, 6, past, 1000}},
      {"json_get", {-1, 0, 1, 2, 3, 4, 5, 6, past, 1000}},
  };
  for (const Case &c : cases) {
    for (int index : c.refused) {
      SCOPED_TRACE(std::string(c.reader) + " of token " + std::to_string(index));
      char buffer[8] = "keep";
      // The string outputs must still say "keep" after the refusal, so an index or kind that is
      // refused may not clear them. For the number and the flag only the result is checked.
      std::string text_out = "keep";
      int64_t number = 77;
      int flag = 77;
      // Copied into a std::string so that == compares the characters; on the two pointers it would
      // compare addresses.
      const std::string reader = c.reader;
      if (reader == "json_string") {
        EXPECT_EQ(json_string(*doc, index, buffer, sizeof buffer), -1);
        EXPECT_EQ(json_string(*doc, index, text_out, 8), -1);
        EXPECT_STREQ(buffer, "keep");
        EXPECT_EQ(text_out, "keep");
      } else if (reader == "json_integer") {
        EXPECT_EQ(json_integer(*doc, index, &number), -1);
      } else if (reader == "json_boolean") {
        EXPECT_EQ(json_boolean(*doc, index, &flag), -1);
      } else {
        // The key "s" is chosen because token 1 is that very string. If the array at 0 were walked
        // as if it were an object, "s" would look like a key and the call would give 2 instead of
        // -1.
        EXPECT_EQ(json_get(*doc, index, "s"), -1);
      }
    }
  }
}

TEST(JsonInteger, ReadsSigned64BitIntegersWithNothingLeftOver) {
  struct Case {
    std::string text;
    std::optional<int64_t> expected;
  };
  // The limits are tried from both sides. The magnitude of INT64_MIN is one more than INT64_MAX,
  // so it cannot be read as a positive int64_t and then negated. 18446744073709551616 is 2^64,
  // which would wrap to 0 in unsigned arithmetic without an overflow check. 1.0 and 1e0 are whole
  // numbers in value but are refused, because a fraction or an exponent is left over after the
  // digits.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-7", -7},
      {"1234567890", 1234567890},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e5", std::nullopt},
      {"1e0", std::nullopt},
      {"1E2", std::nullopt},
      {"0e0", std::nullopt},
      {"-0.0", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<JsonDoc> doc = must_parse(c.text);
    if (!doc) continue;
    // 77 is not an expected value in the table, so a reader that reports success without storing
    // anything is noticed.
    int64_t value = 77;
    if (c.expected) {
      EXPECT_EQ(json_integer(*doc, 0, &value), 0);
      EXPECT_EQ(value, *c.expected);
    } else {
      EXPECT_EQ(json_integer(*doc, 0, &value), -1);
    }
  }
}

// Every integer the grammar allows with more than 20 characters is out of
// range, so the 31-character bound shows only on a number token made by hand
// over digits with leading zeros.
TEST(JsonInteger, ReadsAtMost31Characters) {
  struct Case {
    std::string text;
    std::optional<int64_t> expected;
  };
  // The sign counts towards the limit: 29 zeros and "42" make 31 characters, and so do "-", 28
  // zeros and "42". One more zero makes 32 and is refused, although the value would still be 42.
  const Case cases[] = {
      {std::string(29, '0') + "42", 42},
      {std::string(30, '0') + "42", std::nullopt},
      {"-" + std::string(28, '0') + "42", -42},
      {"-" + std::string(29, '0') + "42", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text + " (" + std::to_string(c.text.size()) + " characters)");
    // json_parse would refuse the leading zeros, so the document is filled in by hand with the
    // fields a reader needs: the text, its length and one token that spans all of it.
    JsonDoc doc(1);
    doc.text = c.text.data();
    doc.len = c.text.size();
    // Without this the token would count as past the end, and every case would be refused as
    // absent.
    doc.ntokens = 1;
    doc.tokens[0] = JsonToken{0, static_cast<uint32_t>(c.text.size()), 1, JSON_NUMBER, 0, 0};
    int64_t value = 77;
    if (c.expected) {
      EXPECT_EQ(json_integer(doc, 0, &value), 0);
      EXPECT_EQ(value, *c.expected);
    } else {
      EXPECT_EQ(json_integer(doc, 0, &value), -1);
    }
  }
}

TEST(JsonBoolean, ReadsTrueAndFalseOnly) {
  struct Case {
    std::string text;
    int expected;  // -1: refused
  };
  // Only the two literals count. The string "true" and the numbers 1 and 0 are refused, not
  // converted.
  const Case cases[] = {
      {"true", 1}, {"false", 0}, {"null", -1}, {"\"true\"", -1}, {"1", -1}, {"0", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<JsonDoc> doc = must_parse(c.text);
    if (!doc) continue;
    int flag = 77;
    if (c.expected < 0) {
      EXPECT_EQ(json_boolean(*doc, 0, &flag), -1);
    } else {
      EXPECT_EQ(json_boolean(*doc, 0, &flag), 0);
      EXPECT_EQ(flag, c.expected);
    }
  }
}

TEST(JsonGet, FindsTheOneMemberWithThatKey) {
  // The longest key that fits json_key_capacity with its terminating zero, and one a byte too
  // long.
  const std::string key127(127, 'k'), key128(128, 'k');
  struct Case {
    std::string text;
    int object;
    std::string key;
    int expected;
  };
  // The expected number is the token index of the value, not of the key. In {"a":1,"b":2} the
  // object is 0, "a" is 1 and its value 2, "b" is 3 and its value 4. In the case with the nested
  // array, tokens 2 to 6 belong to the value of "x", so the outer "a" is token 7 and its value 8;
  // the search has to step over the subtree by its next index.
  const Case cases[] = {
      {"{\"a\":1,\"b\":2}", 0, "a", 2},
      {"{\"a\":1,\"b\":2}", 0, "b", 4},
      {"{\"a\":1,\"b\":2}", 0, "c", -1},
      {"{\"a\":1,\"b\":2}", 0, "", -1},
      {"{\"ab\":1}", 0, "a", -1},
      {"{\"a\":1}", 0, "ab", -1},
      {"{\"\":1}", 0, "", 2},
      {"{}", 0, "a", -1},
      // Keys are compared after decoding.
      {"{\"\\u0061\":1}", 0, "a", 2},
      {"{\"caf\\u00e9\":1}", 0, "caf\xc3\xa9", 2},
      // A value equal to the key, or members of a nested value, do not count.
      {"{\"b\":\"a\",\"a\":5}", 0, "a", 4},
      {"{\"x\":[{\"a\":0},1],\"a\":5}", 0, "a", 8},
      {"{\"o\":{\"a\":1}}", 0, "a", -1},
      {"{\"o\":{\"a\":1}}", 2, "a", 4},
      // A key found twice is ambiguous and counts as missing.
      {"{\"a\":1,\"b\":2,\"a\":3}", 0, "a", -1},
      {"{\"a\":1,\"b\":2,\"a\":3}", 0, "b", 4},
      {"{\"a\":1,\"\\u0061\":2}", 0, "a", -1},
      // A key that does not decode into 128 bytes is passed over.
      {"{\"" + key127 + "\":1}", 0, key127, 2},
      {"{\"" + key128 + "\":1,\"a\":2}", 0, "a", 4},
      {"{\"" + key128 + "\":1,\"a\":2}", 0, key128, -1},
      {"{\"\\u0000\":1,\"a\":2}", 0, "a", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text + " key \"" + c.key + "\"");
    // Parsed with json_parse because parse_json refuses duplicate and undecodable keys, and
    // json_get's handling of both is what several cases are about.
    JsonDoc doc;
    ASSERT_EQ(json_parse(doc, c.text.data(), c.text.size()), 0);
    EXPECT_EQ(json_get(doc, c.object, c.key), c.expected);
  }
}

TEST(ParseJson, RefusesDuplicateAndUndecodableKeys) {
  const std::string key127(127, 'k'), key128(128, 'k');
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"{\"a\":1,\"A\":2}", ""},
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", ""},
      {"[{\"a\":1},{\"a\":2}]", ""},
      {"{\"a\":1,\"a\":2}", "duplicate JSON field a"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate JSON field a"},
      {"{\"\\u0061\":1,\"a\":2}", "duplicate JSON field a"},
      {"{\"caf\\u00e9\":1,\"caf\xc3\xa9\":2}", "duplicate JSON field caf\xc3\xa9"},
      // The first key, in member order, that occurs again later is named.
      {"{\"b\":1,\"a\":1,\"b\":2,\"a\":2}", "duplicate JSON field b"},
      {"{\"a\":1,\"b\":1,\"b\":2,\"a\":2}", "duplicate JSON field a"},
      // Objects are checked in the order they begin: outer before inner.
      {"{\"a\":{\"b\":1,\"b\":2},\"a\":3}", "duplicate JSON field a"},
      {"{\"a\":1,\"b\":{\"c\":1,\"c\":2}}", "duplicate JSON field c"},
      {"[{\"x\":1},{\"y\":1,\"y\":2}]", "duplicate JSON field y"},
      // Keys must decode into 128 bytes; a later key that does not decode
      // counts against the current one.
      {"{\"" + key127 + "\":1}", ""},
      {"{\"" + std::string(125, 'k') + "\\u00e9\":1}", ""},
      {"{\"" + key128 + "\":1}", "invalid JSON key"},
      {"{\"" + std::string(126, 'k') + "\\u00e9\":1}", "invalid JSON key"},
      {"{\"\\u0000\":1}", "invalid JSON key"},
      {"{\"" + key128 + "\":1,\"a\":2}", "invalid JSON key"},
      {"{\"a\":1,\"" + key128 + "\":2}", "duplicate JSON field a"},
      {"{\"a\":1,\"b\":2,\"\\u0000\":3}", "duplicate JSON field a"},
      {"{\"a\":1,\"b\":2,\"b\":3,\"" + key128 + "\":4}", "duplicate JSON field a"},
      {"{\"x\":{\"" + key128 + "\":1}}", "invalid JSON key"},
      {"[{\"" + key128 + "\":1}]", "invalid JSON key"},
      {"{\"" + key127 + "\":1,\"" + key127 + "\":2}", "duplicate JSON field " + key127},
      // The same rules for objects with more than 16 keys.
      {many_keys(20, ""), ""},
      {many_keys(20, ",\"k05\":1,\"k03\":1"), "duplicate JSON field k03"},
      {many_keys(20, ",\"k19\":1,\"k00\":1"), "duplicate JSON field k00"},
      {"{\"z\":0,\"y\":0," + many_keys(16, ",\"y\":1,\"z\":1").substr(1), "duplicate JSON field z"},
      {"{\"b\":0,\"a\":0," + many_keys(16, ",\"b\":1,\"a\":1").substr(1), "duplicate JSON field b"},
      {many_keys(20, ",\"" + key128 + "\":1"), "duplicate JSON field k00"},
      {many_keys(20, ",\"k\\u0030\\u0037\":1"), "duplicate JSON field k07"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    if (c.message.empty())
      EXPECT_TRUE(succeeds([&] { parse_json(c.text); }));
    else
      EXPECT_TRUE(fails_with([&] { parse_json(c.text); }, c.message));
  }
}

TEST(ParseJson, HoldsAtMostTheTokenCapacity) {
  struct Case {
    std::string text;
    int32_t capacity;
    // Zero can stand for a refusal because an accepted document has at least the token of its
    // top-level value.
    int32_t tokens;  // 0: refused
  };
  // The capacity itself is allowed and one token more is refused: zeros(99) takes 100 tokens and
  // fits 100, zeros(100) takes 101. {"a":[true]} takes four, for the object, the key, the array
  // and the literal. The cases with 40000 show that an explicit capacity can also go beyond the
  // default.
  const Case cases[] = {
      // An array with 32767 numbers is 32768 tokens.
      {zeros(32767), json_default_tokens, 32768},
      {zeros(32768), json_default_tokens, 0},
      {zeros(99), 100, 100},
      {zeros(100), 100, 0},
      {zeros(32768), 40000, 32769},
      {zeros(39999), 40000, 40000},
      {zeros(40000), 40000, 0},
      // Keys, values and containers each take a token.
      {"{\"a\":[true]}", 4, 4},
      {"{\"a\":[true]}", 3, 0},
      {"\"s\"", 1, 1},
      {"[]", 1, 1},
      {"[1]", 1, 0},
  };
  for (const Case &c : cases) {
    // Shortened because the longest text here has 80001 characters.
    SCOPED_TRACE(c.text.substr(0, 40) + " capacity " + std::to_string(c.capacity));
    if (c.tokens == 0) {
      EXPECT_TRUE(fails_with([&] { parse_json(c.text, c.capacity); }, invalid_json));
      // The tokenizer must refuse by itself with the same capacity, so the limit does not depend
      // on the access layer.
      JsonDoc doc(c.capacity);
      EXPECT_EQ(json_parse(doc, c.text.data(), c.text.size()), -1);
    } else {
      std::unique_ptr<JsonDoc> doc;
      EXPECT_TRUE(succeeds([&] { doc = parse_json(c.text, c.capacity); }));
      if (doc) {
        EXPECT_EQ(doc->ntokens, c.tokens);
      }
    }
  }
  // The default capacity is the one without an explicit argument.
  EXPECT_TRUE(succeeds([] { parse_json(zeros(32767)); }));
  // A temporary text is allowed here because it lives until the end of the full expression, and
  // the returned document is dropped within it.
  EXPECT_TRUE(fails_with([] { parse_json(zeros(32768)); }, invalid_json));
}

TEST(ParseJson, RefusesAValueAtDepth33) {
  struct Case {
    std::string text;
    bool valid;
  };
  // nest(33, "") has its innermost bracket at depth 32 and is accepted, while any value inside it
  // would be at depth 33. Keys are values in this count: the object in nest_objects(33,
  // "{\"k\":0}") is at depth 32, so its key is already too deep. The last four cases hold two
  // branches side by side. The first of them has 65 arrays but is only 32 deep, so the depth must
  // go back down when a branch closes.
  const Case cases[] = {
      {nest(33, ""), true},
      {nest(34, ""), false},
      {nest(33, "0"), false},
      {nest(33, "\"s\""), false},
      {nest(32, "0"), true},
      {nest(32, "{}"), true},
      {nest(32, "[0]"), false},
      {nest_objects(33, "{}"), true},
      {nest_objects(34, "{}"), false},
      // The key of the innermost member is itself at depth 33.
      {nest_objects(33, "{\"k\":0}"), false},
      {nest_objects(32, "{\"k\":0}"), true},
      {nest_objects(32, "[]"), true},
      {nest_objects(33, "[]"), true},
      {nest_objects(33, "[0]"), false},
      {"[" + nest(32, "") + "," + nest(32, "") + "]", true},
      {"[" + nest(31, "") + "," + nest(33, "") + "]", false},
      {"[" + nest(31, "") + "," + nest(32, "0") + "]", false},
      {"[" + nest(31, "") + "," + nest(31, "0") + "]", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    if (c.valid)
      EXPECT_TRUE(succeeds([&] { parse_json(c.text); }));
    else
      EXPECT_TRUE(fails_with([&] { parse_json(c.text); }, invalid_json));
  }
}

TEST(ObjectFields, AllowsOnlyTheListedKeys) {
  // Neighbouring keys do not share a bar, so the list has a double bar in its middle. Several
  // cases below are aimed at that spot.
  const std::string list = "|format||generation|";
  struct Case {
    std::string text;
    int object;
    std::string allowed;
    std::string message;  // empty: accepted
  };
  // Merely searching the list for the key between two bars would let some wrong keys through: the
  // empty key gives "||", "format|" gives "|format||", and "format||generation" gives the whole
  // list, all of which occur in it. The index cases at the end use a document of three tokens, so
  // 1 is a key and 3 is one past the end.
  const Case cases[] = {
      {"{\"format\":1}", 0, list, ""},
      {"{\"generation\":1}", 0, list, ""},
      {"{\"generation\":1,\"format\":2}", 0, list, ""},
      {"{}", 0, list, ""},
      {"{\"\\u0066ormat\":1}", 0, list, ""},
      {"{\"format\":1,\"extra\":2}", 0, list, "unsupported field extra"},
      {"{\"\":1}", 0, list, "unsupported field "},
      {"{\"format|\":1}", 0, list, "unsupported field format|"},
      {"{\"format||generation\":1}", 0, list, "unsupported field format||generation"},
      {"{\"|format|\":1}", 0, list, "unsupported field |format|"},
      {"{\"form\":1}", 0, list, "unsupported field form"},
      {"{\"formats\":1}", 0, list, "unsupported field formats"},
      {"{\"ormat\":1}", 0, list, "unsupported field ormat"},
      {"{\"Format\":1}", 0, list, "unsupported field Format"},
      // The first unknown key in member order is named.
      {"{\"generation\":1,\"x\":2,\"format\":3,\"y\":4}", 0, list, "unsupported field x"},
      {"{\"a\":1}", 0, "", "unsupported field a"},
      {"{}", 0, "", ""},
      // Only the object's own keys count, not those of nested values.
      {"{\"format\":{\"bad\":1}}", 0, "|format|", ""},
      {"{\"format\":{\"bad\":1}}", 2, "|format|", "unsupported field bad"},
      {"{\"format\":[{\"bad\":1}]}", 0, "|format|", ""},
      // A document that is not an object at the top.
      {"1", 0, list, "expected JSON object"},
      {"\"format\"", 0, list, "expected JSON object"},
      {"[{\"format\":1}]", 0, list, "expected JSON object"},
      {"{\"format\":1}", 1, list, "expected JSON object"},
      {"{\"format\":1}", -1, list, "expected JSON object"},
      {"{\"format\":1}", 3, list, "expected JSON object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text + " object " + std::to_string(c.object) + " list " + c.allowed);
    std::unique_ptr<JsonDoc> doc = must_parse(c.text);
    if (!doc) continue;
    if (c.message.empty())
      EXPECT_TRUE(succeeds([&] { object_fields(*doc, c.object, c.allowed); }));
    else
      EXPECT_TRUE(fails_with([&] { object_fields(*doc, c.object, c.allowed); }, c.message));
  }
}

TEST(Jstr, ReadsARequiredStringThatFits) {
  struct Case {
    std::string text, key;
    size_t capacity;
    std::optional<std::string> expected;  // nullopt: "missing or invalid <key>"
  };
  const Case cases[] = {
      {"{\"name\":\"abc\"}", "name", 4, "abc"},
      {"{\"name\":\"abc\"}", "name", 3, std::nullopt},
      {"{\"name\":\"\"}", "name", 1, ""},
      {"{\"name\":\"caf\\u00e9\"}", "name", 6, "caf\xc3\xa9"},
      {"{\"name\":\"caf\\u00e9\"}", "name", 5, std::nullopt},
      {"{\"name\":\"a\\u0000\"}", "name", 100, std::nullopt},
      {"{\"name\":1}", "name", 100, std::nullopt},
      {"{\"name\":null}", "name", 100, std::nullopt},
      {"{\"name\":[\"a\"]}", "name", 100, std::nullopt},
      {"{\"other\":\"x\"}", "name", 100, std::nullopt},
      {"{\"other\":\"x\"}", "repo.id", 100, std::nullopt},
      {"[\"name\"]", "name", 100, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text + " capacity " + std::to_string(c.capacity));
    std::unique_ptr<JsonDoc> doc = must_parse(c.text);
    if (!doc) continue;
    if (c.expected) {
      std::string got;
      EXPECT_TRUE(succeeds([&] { got = jstr(*doc, 0, c.key, c.capacity); }));
      EXPECT_EQ(got, *c.expected);
    } else {
      EXPECT_TRUE(
          fails_with([&] { jstr(*doc, 0, c.key, c.capacity); }, "missing or invalid " + c.key));
    }
  }
  // A string of capacity - 1 bytes fits, one more does not.
  for (size_t capacity : {size_t{64}, size_t{192}, size_t{4096}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    // Both texts are named variables because the documents made from them point into them until
    // the end of the loop body.
    const std::string fits = "{\"v\":\"" + std::string(capacity - 1, 'x') + "\"}";
    const std::string over = "{\"v\":\"" + std::string(capacity, 'x') + "\"}";
    std::unique_ptr<JsonDoc> a = must_parse(fits), b = must_parse(over);
    if (!a || !b) continue;
    std::string got;
    EXPECT_TRUE(succeeds([&] { got = jstr(*a, 0, "v", capacity); }));
    EXPECT_EQ(got, std::string(capacity - 1, 'x'));
    EXPECT_TRUE(fails_with([&] { jstr(*b, 0, "v", capacity); }, "missing or invalid v"));
  }
}

TEST(Jnum, ReadsARequiredNonNegativeInteger) {
  struct Case {
    std::string value;
    std::optional<int64_t> expected;  // nullopt: "missing or invalid n"
  };
  // -1 is a number json_integer reads without complaint; it is jnum that refuses it for its sign.
  // -0 passes because it reads as 0. 9223372036854775808 fails one step earlier, since it does not
  // fit a signed 64-bit integer.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-1", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Kept in a variable of its own, since the document refers to it until the end of this round.
    const std::string text = "{\"n\":" + c.value + "}";
    std::unique_ptr<JsonDoc> doc = must_parse(text);
    if (!doc) continue;
    if (c.expected) {
      int64_t got = 77;
      EXPECT_TRUE(succeeds([&] { got = jnum(*doc, 0, "n"); }));
      EXPECT_EQ(got, *c.expected);
    } else {
      EXPECT_TRUE(fails_with([&] { jnum(*doc, 0, "n"); }, "missing or invalid n"));
    }
  }
  // A well-formed document without the member asked for. Asking for two different keys shows that
  // the message takes the name from the call.
  const std::string other = "{\"m\":1}";
  std::unique_ptr<JsonDoc> doc = must_parse(other);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(fails_with([&] { jnum(*doc, 0, "n"); }, "missing or invalid n"));
  EXPECT_TRUE(fails_with([&] { jnum(*doc, 0, "generation"); }, "missing or invalid generation"));
}

TEST(Strings, ReadsUpTo32TextsIntoSlots) {
  std::vector<std::string> texts32;
  // Left without its closing bracket, so a case can end it at 32 elements or add a 33rd first.
  std::string array32 = "[";
  for (int i = 0; i < 32; i++) {
    texts32.push_back("e" + std::to_string(i));
    array32 += (i ? ",\"" : "\"") + texts32.back() + "\"";
  }
  struct Case {
    std::string text;
    size_t stride;
    // Checked after a refusal too: strings() has to leave the elements before the bad one in their
    // slots and their number in the count. For ["a","b",1,"c"] that is "a", "b" and 2; the "c"
    // after the number is not read.
    std::vector<std::string> read;  // elements read before the end or the refusal
    bool refused;                   // "invalid list"
  };
  const Case cases[] = {
      {"[]", 8, {}, false},
      {"[\"a\",\"\",\"b\\/c\"]", 8, {"a", "", "b/c"}, false},
      {array32 + "]", 8, texts32, false},
      {array32 + ",\"x\"]", 8, texts32, true},
      {"[\"a\",\"b\",1,\"c\"]", 8, {"a", "b"}, true},
      {"[null]", 8, {}, true},
      {"[\"a\",[\"x\",\"y\"]]", 8, {"a"}, true},
      // A slot of `stride` bytes holds at most stride - 1 decoded bytes.
      {"[\"abc\"]", 4, {"abc"}, false},
      {"[\"abc\",\"abcd\"]", 4, {"abc"}, true},
      {"[\"a\\u00e9\"]", 4, {"a\xc3\xa9"}, false},
      {"[\"ab\\u00e9\"]", 4, {}, true},
      {"[\"ok\",\"\\u0000\"]", 8, {"ok"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60) + " stride " + std::to_string(c.stride));
    std::unique_ptr<JsonDoc> doc = must_parse(c.text);
    if (!doc) continue;
    // strings() takes no size for this array, so it must have json_list_limit slots whatever the
    // case holds.
    std::string out[json_list_limit];
    // Starts at -1, which no case expects, so a call that leaves the count unset fails the check
    // below even where nothing is read.
    int count = -1;
    if (c.refused)
      EXPECT_TRUE(fails_with([&] { strings(*doc, 0, out, c.stride, &count); }, "invalid list"));
    else
      EXPECT_TRUE(succeeds([&] { strings(*doc, 0, out, c.stride, &count); }));
    ASSERT_EQ(count, static_cast<int>(c.read.size()));
    for (size_t i = 0; i < c.read.size(); i++) EXPECT_EQ(out[i], c.read[i]) << "slot " << i;
  }
}

}  // namespace
