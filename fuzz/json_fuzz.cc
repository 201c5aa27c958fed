// libFuzzer target for the JSON reader: the tokenizer, the token readers and
// the access layer, over arbitrary bytes.
//
// Besides the memory and undefined-behaviour errors the sanitizers find, it
// checks what the rest of the program relies on when it walks a document by
// token index: spans inside the text, subtrees that end at `next`, child
// counts, keys that are strings; that after parse_json every key of every
// object is found again by json_get; that both json_string overloads agree;
// that a smaller token capacity changes nothing but the refusal of
// documents that do not fit; and that a document split at its "packages"
// elements gives pieces that are accepted only when it is.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.h"
#include "base/json.h"
#include "base/json_pieces.h"

#include "fuzz_support.h"

namespace {


void check_structure(const JsonDoc &doc) {
  check(doc.ntokens >= 1 && doc.ntokens <= doc.capacity, "token count within capacity");
  // First every link on its own, so that the walks below always advance.
  for (int i = 0; i < doc.ntokens; i++) {
    const JsonToken &t = doc.tokens[i];
    check(t.start < t.end && t.end <= doc.len, "span inside the text");
    check(t.next > i && t.next <= doc.ntokens, "next after the token");
    check(t.kind >= JSON_OBJECT && t.kind <= JSON_NULL, "known kind");
  }
  check(doc.tokens[0].next == doc.ntokens, "top-level subtree covers every token");
  for (int i = 0; i < doc.ntokens; i++) {
    const JsonToken &t = doc.tokens[i];
    if (t.kind != JSON_OBJECT && t.kind != JSON_ARRAY) {
      check(t.next == i + 1 && t.children == 0, "leaf token");
      continue;
    }
    bool object = t.kind == JSON_OBJECT;
    check(doc.text[t.start] == (object ? '{' : '['), "opening bracket");
    check(doc.text[t.end - 1] == (object ? '}' : ']'), "closing bracket");
    int count = 0, k = i + 1;
    uint64_t previous_end = t.start + 1;
    for (; k < t.next; k = doc.tokens[k].next) {
      const JsonToken &child = doc.tokens[k];
      check(child.start >= previous_end && child.end < t.end, "child inside its container");
      if (object && count % 2 == 0) check(child.kind == JSON_STRING, "key is a string");
      previous_end = child.end;
      count++;
    }
    check(k == t.next, "children end at next");
    check(count == t.children, "children count");
    check(!object || count % 2 == 0, "keys and values pair up");
  }
}

// Every token reader on every token; results are only checked for agreement.
void read_tokens(const JsonDoc &doc) {
  for (int i = -1; i <= doc.ntokens; i++) {
    for (size_t capacity : {size_t{1}, size_t{8}, json_key_capacity}) {
      char buffer[json_key_capacity];
      std::string text;
      int n = json_string(doc, i, buffer, capacity);
      int m = json_string(doc, i, text, capacity);
      check(n == m, "json_string overloads agree on the result");
      if (n >= 0) {
        check(static_cast<size_t>(n) < capacity && buffer[n] == 0, "terminated within capacity");
        check(text == std::string(buffer, n), "json_string overloads agree on the text");
        check(memchr(buffer, 0, n) == nullptr, "no zero byte in a decoded text");
      }
    }
    int64_t number;
    json_integer(doc, i, &number);
    int flag;
    if (json_boolean(doc, i, &flag) == 0) check(flag == 0 || flag == 1, "boolean is 0 or 1");
  }
}

// The access layer on every object and array of a document parse_json took.
void walk(const JsonDoc &doc) {
  for (int i = 0; i < doc.ntokens; i++) {
    const JsonToken &t = doc.tokens[i];
    if (t.kind == JSON_OBJECT) {
      // parse_json has refused duplicate and undecodable keys, so every key
      // leads back to its own value.
      for (int k = i + 1; k < t.next; k = doc.tokens[k + 1].next) {
        std::string key;
        check(json_string(doc, k, key, json_key_capacity) >= 0, "key decodes");
        check(json_get(doc, i, key) == k + 1, "json_get finds each key");
      }
      try {
        object_fields(doc, i, "|a||b||format||generation||name|");
      } catch (const Failure &) {
      }
      try {
        jstr(doc, i, "name", 64);
      } catch (const Failure &) {
      }
      try {
        check(jnum(doc, i, "generation") >= 0, "jnum is not negative");
      } catch (const Failure &) {
      }
    } else if (t.kind == JSON_ARRAY) {
      std::string out[json_list_limit];
      int count = -1;
      try {
        strings(doc, i, out, 64, &count);
      } catch (const Failure &) {
      }
      check(count >= 0 && count <= json_list_limit, "strings count within the limit");
    }
  }
}

// What the readers of large documents rely on: taken apart at the elements
// of the top-level array member "packages", the pieces are all accepted only
// when the whole document is, and they are its elements.
void check_pieces(std::string_view text) {
  JsonPieces pieces;
  if (!split_json_array(text, "packages", &pieces)) return;
  for (std::string_view e : pieces.elements) {
    try {
      parse_json(e.data(), e.size(), json_tokens_for(e.size()), JsonPieces::element_depth);
    } catch (const Failure &) {
      return;
    }
  }
  std::unique_ptr<JsonDoc> whole;
  try {
    whole = parse_json(text.data(), text.size(), json_tokens_for(text.size()));
  } catch (const Failure &) {
    check(false, "pieces accepted only when the whole document is");
  }
  int array = json_get(*whole, 0, "packages");
  check(array >= 0 && whole->tokens[array].kind == JSON_ARRAY, "pieces come from the array");
  size_t n = 0;
  for (int e = array + 1; e < whole->tokens[array].next; e = whole->tokens[e].next, n++) {
    const JsonToken &t = whole->tokens[e];
    check(n < pieces.elements.size() && pieces.elements[n].data() == text.data() + t.start &&
              pieces.elements[n].size() == t.end - t.start,
          "each piece is the element at its place");
  }
  check(n == pieces.elements.size(), "as many pieces as elements");
}

}  // namespace

// fail() writes one line to standard error for every refused input, which
// would flood the log of a fuzz run. libFuzzer's close_fd_mask=2 discards
// file descriptor 2 while it keeps printing its own and the sanitizers'
// reports to a duplicate of it; flags are read after this function returns.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quiet_failures(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);

  static JsonDoc full;
  int grammar = json_parse(full, text, size);
  if (grammar == 0) {
    check_structure(full);
    read_tokens(full);
  }

  // A capacity below the document's token count refuses it; one at or above
  // gives the same tokens.
  static JsonDoc small(8);
  int limited = json_parse(small, text, size);
  if (grammar == 0 && full.ntokens <= small.capacity) {
    check(limited == 0 && small.ntokens == full.ntokens, "small capacity accepts what fits");
    for (int i = 0; i < full.ntokens; i++) {
      const JsonToken &a = small.tokens[i], &b = full.tokens[i];
      check(a.kind == b.kind && a.start == b.start && a.end == b.end && a.next == b.next &&
                a.children == b.children,
            "same tokens at any capacity");
    }
  } else {
    check(limited == -1, "small capacity refuses what does not fit");
  }

  check_pieces(std::string_view(text, size));

  std::unique_ptr<JsonDoc> doc;
  try {
    doc = parse_json(text, size);
  } catch (const Failure &) {
    return 0;
  }
  check(grammar == 0, "parse_json accepts only what json_parse accepts");
  walk(*doc);
  return 0;
}
