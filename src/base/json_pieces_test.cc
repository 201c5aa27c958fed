// Tests of the splitter of large documents: which texts it takes apart and
// into what, and that it never accepts a document that the whole parse
// refuses.
#include "base/json_pieces.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "base/test_support.h"

namespace {

using base_test::succeeds;

// `depth` opening brackets and as many closing ones.
std::string nest(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Whether parse_json accepts the text (quietly).
bool accepted(std::string_view text, int depth = 0) {
  try {
    QuietFailures quiet;
    parse_json(text.data(), text.size(), json_tokens_for(text.size()), depth);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// The elements of a document split by split_json_array, when the split
// succeeds and every element is accepted at its depth, as the readers that
// use it require; otherwise nothing.
std::optional<std::vector<std::string>> pieces_of(const std::string &text, std::string_view key) {
  JsonPieces pieces;
  if (!split_json_array(text, key, &pieces)) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view e : pieces.elements) {
    if (!accepted(e, JsonPieces::element_depth)) return std::nullopt;
    out.emplace_back(e);
  }
  return out;
}

// The element texts of array member `key` of the top-level object, parsed whole.
std::vector<std::string> whole_elements(const std::string &text, std::string_view key) {
  std::unique_ptr<JsonDoc> doc;
  std::vector<std::string> out;
  EXPECT_TRUE(succeeds([&] { doc = parse_json(text); })) << text;
  if (!doc) return out;
  int array = json_get(*doc, 0, key);
  for (int e = array + 1; e < doc->tokens[array].next; e = doc->tokens[e].next)
    out.emplace_back(text.substr(doc->tokens[e].start, doc->tokens[e].end - doc->tokens[e].start));
  return out;
}

}  // namespace

TEST(SplitJsonArray, TakesApartArraysOfObjectsWrittenAlike) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> elements;  // nothing: not split
  };
  const std::string a = R"({"k":1,"v":[2]})", b = R"({"k":"},{\"k\":","v":{}})", c = R"({"k":3})";
  const Case cases[] = {
      {R"({"format":1,"p":[)" + a + "," + b + "," + c + "]}", {{a, b, c}}},
      {R"({"p": [)" + a + ", " + b + ", " + c + "], \"after\": \"]\"}\n", {{a, b, c}}},
      {"{\"p\":[\n  " + a + ",\n  " + c + "\n]}", {{a, c}}},
      {R"({"p":[)" + a + "]}", {{a}}},
      {R"({"p":[ ]})", {{}}},
      {R"({"x":{"p":[1]},"p":[)" + c + "]}", {{c}}},
      // Separators written differently: the element between them is two.
      {R"({"p":[)" + a + "," + c + ", " + c + "]}", std::nullopt},
      // Elements that are not objects, or begin with different keys.
      {R"({"p":[1,2]})", std::nullopt},
      {R"({"p":[{"k":1},{"j":2},{"k":3}]})", std::nullopt},
      // No such array, an escaped key, a text that is not one object.
      {R"({"q":[{"k":1}]})", std::nullopt},
      {R"({"p":{"k":1}})", std::nullopt},
      {R"({"\u0070":[{"k":1}]})", std::nullopt},
      {R"([{"p":[]}])", std::nullopt},
      {R"({"p":[{"k":1},{"k":2}]} {})", std::nullopt},
      // What follows the last element ends the array, and only that.
      {R"({"p":[{"k":1},{"k":2} 3]})", std::nullopt},
      {R"({"p":[{"k":1} 3]})", std::nullopt},
      // The outline is refused: the whole is parsed and says why.
      {R"({"p":[{"k":1}],"p":0})", std::nullopt},
      // An element too deep in the whole document is too deep alone.
      {R"({"p":[{"k":)" + nest(30) + "}]}", {{R"({"k":)" + nest(30) + "}"}}},
      {R"({"p":[{"k":)" + nest(31) + "}]}", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::vector<std::string>> got = pieces_of(c.text, "p");
    EXPECT_EQ(got, c.elements);
    if (got) {
      EXPECT_EQ(*got, whole_elements(c.text, "p"));
    }
  }
}

// The property the readers rely on: whenever the pieces are all accepted, the
// whole document is accepted and holds exactly those elements. Random
// documents: elements alike or not, strings holding what looks like a
// separator, nesting near the depth limit, repeated keys, and single-byte
// damage anywhere.
TEST(SplitJsonArray, PiecesAreAcceptedOnlyWhenTheWholeDocumentIs) {
  std::mt19937 random(20270102);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string strings[] = {R"("a")",       R"("},{\"s\":\"")", R"("\\")",
                                 R"("\u00e9]")", R"("},{")",         R"("")"};
  const std::string spaces[] = {"", " ", "\n  "};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 34 ? pick(2) : pick(6)) {
      case 0:
        return std::to_string(pick(1000));
      case 1:
        return strings[pick(6)];
      case 2:
        return "[" + value(depth + 1) + "]";
      case 3:
        return nest(pick(33));
      default: {
        std::string object = "{";
        for (int n = pick(3), k = 0; k < n; k++)
          object += (k ? "," : "") + std::string("\"") + "sk"[pick(2)] + "\":" + value(depth + 1);
        return object + "}";
      }
    }
  };
  int split = 0, whole = 0;
  for (int round = 0; round < 3000; round++) {
    bool alike = pick(2) == 0;
    std::string space = spaces[pick(3)];
    std::string text = "{\"format\":1," + space + "\"p\":[";
    for (int n = pick(5), k = 0; k < n; k++) {
      if (k) text += "," + (alike ? space : spaces[pick(3)]);
      text += "{\"s\":" + value(3);
      for (int m = pick(3), j = 0; j < m; j++)
        text += ",\"" + std::string(1, "skx"[pick(3)]) + "\":" + value(3);
      text += "}";
    }
    text += "]" + space + "}";
    if (pick(4) == 0) {
      size_t at = static_cast<size_t>(pick(static_cast<int>(text.size())));
      if (pick(2)) {
        text.erase(at, 1);
      } else {
        text.insert(at, 1, "{}[],\":\\ 0"[pick(10)]);
      }
    }
    SCOPED_TRACE(text);
    std::optional<std::vector<std::string>> pieces = pieces_of(text, "p");
    bool whole_accepted = accepted(text);
    whole += whole_accepted;
    if (!pieces) continue;
    split++;
    ASSERT_TRUE(whole_accepted);
    EXPECT_EQ(*pieces, whole_elements(text, "p"));
  }
  // The property is only worth something if the pieces are often taken.
  EXPECT_GT(split, whole / 4) << split << " of " << whole;
}
