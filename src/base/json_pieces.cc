#include "base/json_pieces.h"

#include <new>

#include "base/fail.h"
#include "base/json_scan.h"

namespace {

// The offset one past the value that starts (after white space) at `at`,
// parsed at `depth` in a scratch document over the whole text, or 0.
uint64_t value_end(JsonDoc &scratch, uint64_t at, int depth) {
  scratch.pos = at;
  scratch.ntokens = 0;
  return json_scan_value(scratch, depth) < 0 ? 0 : scratch.pos;
}

uint64_t skip_space_at(std::string_view text, uint64_t at) {
  while (at < text.size() && json_is_space(text[at])) at++;
  return at;
}

bool split_pieces(std::string_view text, std::string_view key, JsonPieces *out) {
  constexpr int depth = JsonPieces::element_depth;
  if (text.size() > json_text_limit) return false;
  out->elements.clear();
  JsonDoc scratch(json_tokens_for(text.size()));
  scratch.text = text.data();
  scratch.len = text.size();
  // Walk the top-level object's members up to the array.
  uint64_t at = skip_space_at(text, 0);
  if (at >= text.size() || text[at] != '{') return false;
  uint64_t begin = 0;
  for (at++;;) {
    at = skip_space_at(text, at);
    if (at >= text.size() || text[at] != '"') return false;
    uint64_t key_end = value_end(scratch, at, 1);
    if (key_end == 0 || scratch.tokens[0].escaped) return false;
    std::string_view name = text.substr(at + 1, key_end - at - 2);
    at = skip_space_at(text, key_end);
    if (at >= text.size() || text[at] != ':') return false;
    at = skip_space_at(text, at + 1);
    if (name == key) {
      if (at >= text.size() || text[at] != '[') return false;
      begin = at + 1;
      break;
    }
    at = value_end(scratch, at, 1);
    if (at == 0) return false;
    at = skip_space_at(text, at);
    if (at >= text.size() || text[at] != ',') return false;
    at++;
  }
  // The first element, and the text from its closing brace to the first key
  // of the second: the separator the writer put between every two elements.
  uint64_t start = skip_space_at(text, begin), end = start;
  if (start < text.size() && text[start] != ']') {
    end = value_end(scratch, start, depth);
    if (end == 0 || text[start] != '{') return false;
    uint64_t next = skip_space_at(text, end);
    if (next < text.size() && text[next] == ',') {
      next = skip_space_at(text, next + 1);
      uint64_t quote = skip_space_at(text, next + 1);
      if (next >= text.size() || text[next] != '{' || quote >= text.size() || text[quote] != '"')
        return false;
      uint64_t key_end = value_end(scratch, quote, depth + 1);
      if (key_end == 0 || scratch.tokens[0].escaped) return false;
      std::string_view separator = text.substr(end - 1, key_end - (end - 1));
      uint64_t opening = next - (end - 1);  // the next element's brace in the separator
      out->elements.push_back(text.substr(start, end - start));
      start = next;
      // Every later occurrence ends an element and starts the next.
      for (uint64_t from = next;;) {
        size_t found = text.find(separator, from);
        if (found == std::string_view::npos) break;
        out->elements.push_back(text.substr(from, found + 1 - from));
        from = found + opening;
        start = from;
      }
      end = value_end(scratch, start, depth);
      if (end == 0) return false;
    }
    out->elements.push_back(text.substr(start, end - start));
  }
  end = skip_space_at(text, end);
  if (end >= text.size() || text[end] != ']') return false;
  out->outline_text.assign(text.substr(0, begin));
  out->outline_text.append(text.substr(end));
  try {
    QuietFailures quiet;
    out->outline = parse_json(out->outline_text);
  } catch (const Failure &) {
    return false;  // the whole text is refused, for the first of its faults
  }
  return true;
}

}  // namespace

bool split_json_array(std::string_view text, std::string_view key, JsonPieces *out) {
  try {
    return split_pieces(text, key, out);
  } catch (const std::bad_alloc &) {
    return false;  // the whole text is parsed instead, and says so if it cannot be
  }
}

std::unique_ptr<JsonDoc> parse_json_owned(std::string_view text,
                                          const std::shared_ptr<const void> &owner, int depth) {
  std::unique_ptr<JsonDoc> doc =
      parse_json(text.data(), text.size(), json_tokens_for(text.size()), depth);
  doc->owner = owner;
  return doc;
}
