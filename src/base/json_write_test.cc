// Tests of the JSON writer: what it writes must read back, through quarn's
// own reader, as the values written, whatever bytes the strings hold.
#include "base/json_write.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_support.h"

namespace {

// Each malformed byte is expected to give its own U+FFFD, so the three bytes of a surrogate give
// three.
TEST(JsonWrite, StringsEscapeWhatJsonDemands) {
  struct Case {
    // Held as std::string so that a text can contain a NUL; that case passes its length, 6, or the
    // text would end after "nul".
    std::string text, quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\ttab\rcr", "\"line\\nend\\ttab\\rcr\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      // Not well-formed: stray, overlong, surrogate, beyond U+10FFFF, cut short.
      {"a\xff" "b\x80", "\"a\\ufffdb\\ufffd\""},
      {"\xc0\xaf\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},
  };
  for (const Case &c : cases) EXPECT_EQ(json_quoted(c.text), c.quoted) << c.quoted;
}

// Checks the exact text first, then parses it and compares the one string that needs escaping.
TEST(JsonWrite, DocumentsReadBack) {
  JsonWriter w;
  // Eight bytes: a letter, a quote, a backslash, a newline, two control characters and one
  // two-byte UTF-8 character, so both the escaping and the copying path are used.
  std::string odd("q\"\\\n\x01\x7f\xc3\xa9", 8);
  // The count is the largest uint64_t, which would not survive a detour through int64_t. The empty
  // object followed by another key, and the second object in the list, show that closing a
  // container brings back the comma state of the one around it.
  w.begin_object()
      .key("name").string(odd)
      .key("count").number(uint64_t{18446744073709551615u})
      .key("negative").number(int64_t{-5})
      .key("flags").begin_array().boolean(true).boolean(false).null().end_array()
      .key("empty").begin_object().end_object()
      .key("list").begin_array().begin_object().key("a").number(1).end_object()
      .begin_object().end_object().end_array()
      .key("manifest").raw("{\"x\":[1,2]}")
      .end_object();
  EXPECT_EQ(w.text(),
            "{\"name\":\"q\\\"\\\\\\n\\u0001\\u007f\xc3\xa9\",\"count\":18446744073709551615,"
            "\"negative\":-5,\"flags\":[true,false,null],\"empty\":{},\"list\":[{\"a\":1},{}],"
            "\"manifest\":{\"x\":[1,2]}}");
  std::unique_ptr<JsonDoc> doc;
  ASSERT_TRUE(base_test::succeeds([&] { doc = parse_json(w.text()); }));
  EXPECT_EQ(jstr(*doc, 0, "name", 64), odd);
}

}  // namespace
