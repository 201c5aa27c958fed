#include "base/json.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <deque>
#include <new>
#include <vector>

#include "base/fail.h"
#include "base/json_scan.h"

// Large bounds are given for documents whose byte size is the real limit; the
// tokens they hold are far fewer, so storage starts small and doubles.
constexpr int32_t json_initial_tokens = 4096;

JsonDoc::JsonDoc(int32_t token_capacity)
    : capacity(token_capacity),
      allocated(std::min(token_capacity, json_initial_tokens)),
      tokens(std::make_unique_for_overwrite<JsonToken[]>(allocated)) {}

namespace {

void skip_space(JsonDoc &d) {
  while (d.pos < d.len && json_is_space(d.text[d.pos])) d.pos++;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at text[at..at+4) within len, or -1.
int hex4(const char *text, uint64_t len, uint64_t at) {
  if (at + 4 > len) return -1;
  int code = 0;
  for (int k = 0; k < 4; k++) {
    int v = hex_value(text[at + k]);
    if (v < 0) return -1;
    code = code << 4 | v;
  }
  return code;
}

bool is_high(int code) {
  return code >= 0xD800 && code <= 0xDBFF;
}
bool is_low(int code) {
  return code >= 0xDC00 && code <= 0xDFFF;
}

bool has_kind(const JsonDoc &d, int index, int32_t kind) {
  return index >= 0 && index < d.ntokens && d.tokens[index].kind == kind;
}

// The text between the quotes of string token `index` (known to be a string)
// when it holds no escape, so that it decodes to itself. Most strings do, and
// readers then copy or compare it directly.
bool plain_text(const JsonDoc &d, int index, std::string_view *out) {
  const JsonToken &t = d.tokens[index];
  if (t.escaped) return false;
  *out = std::string_view(d.text + t.start + 1, t.end - t.start - 2);
  return true;
}

// Whether any of the eight bytes of `word` is a quote, a backslash or a
// control character: what ends the plain run of a string.
bool has_special_byte(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
  uint64_t zero_bytes = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  uint64_t control = (word - ones * 0x20) & ~word;
  return ((zero_bytes | control) & highs) != 0;
}

// The offset of the first quote, backslash or control character in the
// sixteen bytes at p, or 16 when there is none.
inline unsigned first_special16(const char *p) {
#ifdef __SSE2__
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // A byte below 0x20, unsigned: its maximum with 0x1f is 0x1f.
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
  unsigned mask = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
  return mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
#else
  for (unsigned k = 0; k < 16; k += 8) {
    uint64_t word;
    memcpy(&word, p + k, sizeof word);
    if (has_special_byte(word)) return k;  // the byte loop finds it exactly
  }
  return 16;
#endif
}

// Scans the rest of a string after its opening quote; false refuses. Sets
// *escaped when the string holds an escape.
bool scan_string(JsonDoc &d, bool *escaped) {
  *escaped = false;
  while (true) {
    // Plain runs go sixteen bytes at a time, then eight.
    while (d.pos + 16 <= d.len) {
      unsigned k = first_special16(d.text + d.pos);
      d.pos += k;
      if (k < 16) break;
    }
    uint64_t word;
    while (d.pos + sizeof word <= d.len) {
      memcpy(&word, d.text + d.pos, sizeof word);
      if (has_special_byte(word)) break;
      d.pos += sizeof word;
    }
    if (d.pos >= d.len) return false;
    unsigned char b = static_cast<unsigned char>(d.text[d.pos++]);
    if (b == '"') return true;
    if (b < 32) return false;
    if (b != '\\') continue;
    *escaped = true;
    if (d.pos >= d.len) return false;
    char e = d.text[d.pos++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        int code = hex4(d.text, d.len, d.pos);
        if (code < 0) return false;
        d.pos += 4;
        if (is_low(code)) return false;
        if (is_high(code)) {
          if (d.pos + 2 > d.len || d.text[d.pos] != '\\' || d.text[d.pos + 1] != 'u') return false;
          int low = hex4(d.text, d.len, d.pos + 2);
          if (low < 0 || !is_low(low)) return false;
          d.pos += 6;
        }
        break;
      }
      default:
        return false;
    }
  }
}

// Scans a number whose first character (c) the cursor has just passed.
bool scan_number(JsonDoc &d, char c) {
  if (c == '-') {
    if (d.pos >= d.len || !is_digit(d.text[d.pos])) return false;
    c = d.text[d.pos++];
  }
  if (c != '0')
    while (d.pos < d.len && is_digit(d.text[d.pos])) d.pos++;
  if (d.pos < d.len && d.text[d.pos] == '.') {
    d.pos++;
    if (d.pos >= d.len || !is_digit(d.text[d.pos])) return false;
    while (d.pos < d.len && is_digit(d.text[d.pos])) d.pos++;
  }
  if (d.pos < d.len && (d.text[d.pos] == 'e' || d.text[d.pos] == 'E')) {
    d.pos++;
    if (d.pos < d.len && (d.text[d.pos] == '+' || d.text[d.pos] == '-')) d.pos++;
    if (d.pos >= d.len || !is_digit(d.text[d.pos])) return false;
    while (d.pos < d.len && is_digit(d.text[d.pos])) d.pos++;
  }
  return true;
}

// Decodes string token `index` (known to be a string) byte by byte into
// put(), which returns false when the output is full. Returns false for a
// full output or an escaped code point 0.
template <typename Put>
bool decode_string(const JsonDoc &d, int index, Put put) {
  const JsonToken &t = d.tokens[index];
  const char *s = d.text;
  uint64_t p = t.start + 1, stop = t.end - 1;
  while (p < stop) {
    char c = s[p++];
    if (c != '\\') {
      if (!put(c)) return false;
      continue;
    }
    char e = s[p++];
    uint32_t code;
    switch (e) {
      case 'b':
        code = 8;
        break;
      case 'f':
        code = 12;
        break;
      case 'n':
        code = 10;
        break;
      case 'r':
        code = 13;
        break;
      case 't':
        code = 9;
        break;
      case 'u': {
        code = static_cast<uint32_t>(hex4(s, stop, p));
        p += 4;
        if (is_high(static_cast<int>(code))) {
          uint32_t low = static_cast<uint32_t>(hex4(s, stop, p + 2));
          p += 6;
          code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00);
        }
        if (code == 0) return false;
        if (code < 0x80) {
          if (!put(static_cast<char>(code))) return false;
        } else if (code < 0x800) {
          if (!put(static_cast<char>(0xC0 | code >> 6)) ||
              !put(static_cast<char>(0x80 | (code & 0x3F))))
            return false;
        } else if (code <= 0xFFFF) {
          if (!put(static_cast<char>(0xE0 | code >> 12)) ||
              !put(static_cast<char>(0x80 | (code >> 6 & 0x3F))) ||
              !put(static_cast<char>(0x80 | (code & 0x3F))))
            return false;
        } else {
          if (!put(static_cast<char>(0xF0 | code >> 18)) ||
              !put(static_cast<char>(0x80 | (code >> 12 & 0x3F))) ||
              !put(static_cast<char>(0x80 | (code >> 6 & 0x3F))) ||
              !put(static_cast<char>(0x80 | (code & 0x3F))))
            return false;
        }
        continue;
      }
      default:  // '"', '\\' and '/' stand for themselves
        code = static_cast<unsigned char>(e);
        break;
    }
    if (!put(static_cast<char>(code))) return false;
  }
  return true;
}

// Equality of two keys. Keys of one object mostly differ in length or in
// their first character: those are compared before any call to memcmp.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && memcmp(a.data(), b.data(), a.size()) == 0));
}

// A key decoded into a fixed buffer; `length` is -1 when it does not decode.
struct Key {
  char text[json_key_capacity];
  int length;
  std::string_view decoded;
  Key(const JsonDoc &d, int index) {
    if (plain_text(d, index, &decoded)) {
      length = decoded.size() < json_key_capacity ? static_cast<int>(decoded.size()) : -1;
    } else {
      length = json_string(d, index, text, sizeof text);
      decoded = std::string_view(text, length < 0 ? 0 : length);
    }
  }
  std::string_view view() const { return length < 0 ? std::string_view() : decoded; }
  std::string printable() const { return std::string(view()); }
};

// Refuses duplicate keys in one object: the first key, in member order, that
// does not decode or for which a later key does not decode or is equal.
// Decoded keys of one object, as views into the text or into `decoded`.
struct KeyList {
  std::vector<std::string_view> keys;
  std::deque<std::string> decoded;
};

void check_object_keys(const JsonDoc &d, int object, KeyList &list) {
  std::vector<std::string_view> &keys = list.keys;
  keys.clear();
  list.decoded.clear();
  int first_bad = -1;
  for (int k = object + 1; k < d.tokens[object].next; k = d.tokens[k + 1].next) {
    std::string_view key;
    if (plain_text(d, k, &key)) {
      if (key.size() >= json_key_capacity && first_bad < 0)
        first_bad = static_cast<int>(keys.size());
    } else {
      std::string &text = list.decoded.emplace_back();
      if (json_string(d, k, text, json_key_capacity) < 0 && first_bad < 0)
        first_bad = static_cast<int>(keys.size());
      key = text;
    }
    keys.push_back(key);
  }
  if (first_bad == 0) fail("invalid JSON key");
  // Every key before an undecodable one has a later key that does not decode.
  if (first_bad > 0) fail("duplicate JSON field %s", std::string(keys[0]).c_str());
  if (keys.size() < 2) return;
  // The answer is the earliest key that occurs again later: the smallest first
  // position among the groups of equal keys.
  size_t earliest = keys.size();
  if (keys.size() <= 16) {
    for (size_t i = 0; i < keys.size() && earliest == keys.size(); i++)
      for (size_t j = i + 1; j < keys.size(); j++)
        if (same_key(keys[i], keys[j])) {
          earliest = i;
          break;
        }
  } else {
    std::vector<uint32_t> order(keys.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    for (size_t i = 1; i < order.size(); i++)
      if (keys[order[i]] == keys[order[i - 1]]) earliest = std::min<size_t>(earliest, order[i - 1]);
  }
  if (earliest < keys.size()) fail("duplicate JSON field %s", std::string(keys[earliest]).c_str());
}

}  // namespace

namespace {

// Grows the token storage; false when the document's capacity is used.
bool grow_tokens(JsonDoc &d) {
  if (d.ntokens >= d.capacity) return false;
  int64_t grown = std::min<int64_t>(int64_t{d.allocated} * 2, d.capacity);
  auto tokens = std::make_unique_for_overwrite<JsonToken[]>(static_cast<size_t>(grown));
  std::copy(d.tokens.get(), d.tokens.get() + d.ntokens, tokens.get());
  d.tokens = std::move(tokens);
  d.allocated = static_cast<int32_t>(grown);
  return true;
}

// Makes room for one more token; false when the document's capacity is used.
// Moves the tokens when they grow: a pointer to one is stale afterwards.
inline bool room_for_token(JsonDoc &d) {
  return d.ntokens < d.allocated || grow_tokens(d);
}

}  // namespace

namespace {

// Records token i once its value has been read.
inline int finish_token(JsonDoc &d, int i, uint64_t start, int32_t kind, bool escaped,
                        int32_t children) {
  JsonToken &t = d.tokens[i];
  t.start = static_cast<uint32_t>(start);
  t.end = static_cast<uint32_t>(d.pos);
  t.next = d.ntokens;
  t.kind = static_cast<uint32_t>(kind);
  t.escaped = escaped;
  t.children = children;
  return i;
}

}  // namespace

int json_scan_value(JsonDoc &d, int depth) {
  skip_space(d);
  if (depth >= json_depth_limit || d.pos >= d.len || !room_for_token(d)) return -1;
  // Reached by its index: the tokens move as the document grows.
  int i = d.ntokens++;
  uint64_t start = d.pos;
  char c = d.text[d.pos++];
  if (c == '"') {
    bool escaped;
    if (!scan_string(d, &escaped)) return -1;
    return finish_token(d, i, start, JSON_STRING, escaped, 0);
  }
  if (c == '-' || is_digit(c)) {
    if (!scan_number(d, c)) return -1;
    return finish_token(d, i, start, JSON_NUMBER, false, 0);
  }
  if (c == '{' || c == '[') {
    bool object = c == '{';
    char close = object ? '}' : ']';
    int32_t children = 0;
    skip_space(d);
    if (d.pos < d.len && d.text[d.pos] == close) {
      d.pos++;
    } else {
      while (true) {
        int k = json_scan_value(d, depth + 1);
        if (k < 0) return -1;
        children++;
        if (object) {
          if (d.tokens[k].kind != JSON_STRING) return -1;
          skip_space(d);
          if (d.pos >= d.len || d.text[d.pos] != ':') return -1;
          d.pos++;
          if (json_scan_value(d, depth + 1) < 0) return -1;
          children++;
        }
        skip_space(d);
        if (d.pos >= d.len) return -1;
        char x = d.text[d.pos++];
        if (x == close) break;
        if (x != ',') return -1;
      }
    }
    return finish_token(d, i, start, object ? JSON_OBJECT : JSON_ARRAY, false, children);
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const char *word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    uint64_t n = c == 'f' ? 5 : 4;
    if (start + n > d.len || memcmp(d.text + start, word, n) != 0) return -1;
    d.pos = start + n;
    return finish_token(d, i, start, c == 'n' ? JSON_NULL : JSON_BOOLEAN, false, 0);
  }
  return -1;
}

int json_parse(JsonDoc &doc, const char *text, uint64_t len, int depth) {
  doc.text = text;
  doc.len = len;
  doc.pos = 0;
  doc.ntokens = 0;
  if (len > json_text_limit) return -1;
  // Documents of this program hold about a token per eight to ten bytes:
  // room for that much at once spares the copies of growing step by step.
  int64_t expected = std::min<int64_t>(doc.capacity, static_cast<int64_t>(len / 8) + 64);
  if (doc.allocated < expected) {
    doc.tokens = std::make_unique_for_overwrite<JsonToken[]>(static_cast<size_t>(expected));
    doc.allocated = static_cast<int32_t>(expected);
  }
  if (json_scan_value(doc, depth) < 0) return -1;
  skip_space(doc);
  return doc.pos == doc.len ? 0 : -1;
}

int json_string(const JsonDoc &doc, int index, char *out, size_t capacity) {
  if (!has_kind(doc, index, JSON_STRING) || capacity == 0) return -1;
  std::string_view plain;
  if (plain_text(doc, index, &plain)) {
    if (plain.size() + 1 > capacity) return -1;
    memcpy(out, plain.data(), plain.size());
    out[plain.size()] = 0;
    return static_cast<int>(plain.size());
  }
  size_t n = 0;
  bool ok = decode_string(doc, index, [&](char c) {
    if (n + 1 >= capacity) return false;
    out[n++] = c;
    return true;
  });
  if (!ok) return -1;
  out[n] = 0;
  return static_cast<int>(n);
}

int json_string(const JsonDoc &doc, int index, std::string &out, size_t capacity) {
  if (!has_kind(doc, index, JSON_STRING) || capacity == 0) return -1;
  std::string_view plain;
  if (plain_text(doc, index, &plain)) {
    if (plain.size() + 1 > capacity) return -1;
    out.assign(plain);
    return static_cast<int>(plain.size());
  }
  std::string text;
  const JsonToken &t = doc.tokens[index];
  text.reserve(std::min<uint64_t>(t.end - t.start - 2, capacity));
  bool ok = decode_string(doc, index, [&](char c) {
    if (text.size() + 1 >= capacity) return false;
    text.push_back(c);
    return true;
  });
  if (!ok) return -1;
  out = std::move(text);
  return static_cast<int>(out.size());
}

int json_get(const JsonDoc &doc, int object, std::string_view key) {
  if (!has_kind(doc, object, JSON_OBJECT) || doc.tokens[object].children == 0) return -1;
  int found = -1;
  for (int k = object + 1; k < doc.tokens[object].next; k = doc.tokens[k + 1].next) {
    Key name(doc, k);
    if (name.length < 0 || name.view() != key) continue;
    if (found >= 0) return -1;
    found = k + 1;
  }
  return found;
}

int json_integer(const JsonDoc &doc, int index, int64_t *value_out) {
  if (!has_kind(doc, index, JSON_NUMBER)) return -1;
  const JsonToken &t = doc.tokens[index];
  uint64_t length = t.end - t.start;
  if (length > json_integer_digits) return -1;
  const char *s = doc.text + t.start;
  uint64_t p = 0;
  bool negative = s[0] == '-';
  if (negative) p++;
  // Accumulate the magnitude; -9223372036854775808 is the one value whose
  // magnitude does not fit in int64.
  uint64_t magnitude = 0, limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  if (p >= length) return -1;
  for (; p < length; p++) {
    if (!is_digit(s[p])) return -1;
    uint64_t digit = static_cast<uint64_t>(s[p] - '0');
    if (magnitude > (limit - digit) / 10) return -1;
    magnitude = magnitude * 10 + digit;
  }
  *value_out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return 0;
}

int json_boolean(const JsonDoc &doc, int index, int *flag_out) {
  if (!has_kind(doc, index, JSON_BOOLEAN)) return -1;
  *flag_out = doc.text[doc.tokens[index].start] == 't' ? 1 : 0;
  return 0;
}

std::unique_ptr<JsonDoc> parse_json(const char *text, uint64_t len, int32_t token_capacity,
                                    int depth) {
  std::unique_ptr<JsonDoc> doc;
  int parsed;
  try {
    doc = std::make_unique<JsonDoc>(token_capacity);
    parsed = json_parse(*doc, text, len, depth);
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  if (parsed != 0) fail("invalid or overly complex JSON");
  KeyList keys;
  for (int i = 0; i < doc->ntokens; i++)
    if (doc->tokens[i].kind == JSON_OBJECT) check_object_keys(*doc, i, keys);
  return doc;
}

void object_fields(const JsonDoc &doc, int object, std::string_view allowed) {
  if (!has_kind(doc, object, JSON_OBJECT)) fail("expected JSON object");
  for (int k = object + 1; k < doc.tokens[object].next; k = doc.tokens[k + 1].next) {
    Key name(doc, k);
    bool known = false;
    // Walk the entries "|key|" of the list one by one.
    for (size_t at = 0; name.length >= 0 && at < allowed.size() && !known;) {
      if (allowed[at] != '|') break;
      size_t close = allowed.find('|', at + 1);
      if (close == std::string_view::npos) break;
      known = allowed.substr(at + 1, close - at - 1) == name.view();
      at = close + 1;
    }
    if (!known) {
      if (name.length >= 0) fail("unsupported field %s", name.printable().c_str());
      const JsonToken &t = doc.tokens[k];
      std::string raw(doc.text + t.start + 1, t.end - t.start - 2);
      fail("unsupported field %s", raw.c_str());
    }
  }
}

void object_members(const JsonDoc &doc, int object, const std::string_view *names, size_t count,
                    int *values) {
  if (!has_kind(doc, object, JSON_OBJECT)) fail("expected JSON object");
  std::fill(values, values + count, -1);
  for (int k = object + 1; k < doc.tokens[object].next; k = doc.tokens[k + 1].next) {
    std::string_view plain;
    size_t i = count;
    if (plain_text(doc, k, &plain) && plain.size() < json_key_capacity) {
      for (i = 0; i < count && !same_key(names[i], plain); i++) {
      }
    } else {
      Key name(doc, k);
      for (i = 0; name.length >= 0 && i < count && !same_key(names[i], name.view()); i++) {
      }
      if (name.length < 0) i = count;
    }
    if (i == count) {
      // The same refusal, with the same message, as object_fields.
      std::string allowed;
      for (size_t n = 0; n < count; n++) allowed.append("|").append(names[n]).append("|");
      object_fields(doc, object, allowed);
      fail("unsupported field");  // not reached: object_fields refused the key
    }
    // Keys are unique in a document parse_json accepted; json_get would give
    // -1 for a repeated one.
    values[i] = values[i] < 0 ? k + 1 : -2;
  }
  for (size_t i = 0; i < count; i++)
    if (values[i] == -2) values[i] = -1;
}

std::string jstr_value(const JsonDoc &doc, int value, std::string_view key, size_t capacity) {
  std::string out;
  if (json_string(doc, value, out, capacity) < 0)
    fail("missing or invalid %.*s", static_cast<int>(key.size()), key.data());
  return out;
}

int64_t jnum_value(const JsonDoc &doc, int value, std::string_view key) {
  int64_t number;
  if (json_integer(doc, value, &number) != 0 || number < 0)
    fail("missing or invalid %.*s", static_cast<int>(key.size()), key.data());
  return number;
}

std::string jstr(const JsonDoc &doc, int object, std::string_view key, size_t capacity) {
  return jstr_value(doc, json_get(doc, object, key), key, capacity);
}

int64_t jnum(const JsonDoc &doc, int object, std::string_view key) {
  return jnum_value(doc, json_get(doc, object, key), key);
}

void strings(const JsonDoc &doc, int array, std::string *out, size_t stride, int *count_out) {
  *count_out = 0;
  for (int k = array + 1; k < doc.tokens[array].next; k = doc.tokens[k].next) {
    if (*count_out == json_list_limit) fail("invalid list");
    if (json_string(doc, k, out[*count_out], stride) < 0) fail("invalid list");
    ++*count_out;
  }
}
