/*
 * Builds JSON text in one growing string, out_, and keeps a stack of flags, first_, to know where
 * commas go. Values, keys and opening brackets pass through value_start() before they add their
 * own text, while closing brackets skip it. Strings and keys also go through json_quoted(), which
 * copies or escapes each character. The caller keeps the order: a key before each member's value,
 * and one end call for each begin.
 */
#include "base/json_write.h"

#include <stdio.h>

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at]
// (shortest form, no surrogate, at most U+10FFFF), or 0 when none does.
size_t utf8_length(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  // Only the second byte needs tighter bounds than 0x80 to 0xbf: after 0xe0 or 0xf0 a lower one
  // would be an overlong form, after 0xed a higher one a surrogate (ed a0 80 is U+D800), and after
  // 0xf4 a higher one lies past U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Checked before the loop reads on, so a sequence cut short by the end of the text counts as
  // malformed.
  if (text.size() - at < length) return 0;
  for (size_t k = 1; k < length; k++) {
    unsigned char c = static_cast<unsigned char>(text[at + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

}  // namespace

std::string json_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t at = 0; at < text.size(); at++) {
    char c = text[at];
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A byte outside well-formed UTF-8 cannot stand in a JSON text: it
      // becomes U+FFFD, so that every reader takes the document.
      size_t length = utf8_length(text, at);
      if (length == 0) {
        // Only this one byte is consumed, so the truncated pair e2 82 yields two escapes.
        out += "\\ufffd";
      } else {
        out.append(text.substr(at, length));
        // The loop's own at++ takes the last step.
        at += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// In {"a":1,"b":2} the key "b" finds the flag false and writes the comma; its value finds
// after_key_ set and writes none.
void JsonWriter::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::open(char bracket) {
  value_start();
  out_ += bracket;
  // Pushed after value_start(), which must still see the enclosing container's flag.
  first_.push_back(true);
}

// Needs a matching open(), as pop_back() on an empty stack is undefined.
void JsonWriter::close(char bracket) {
  out_ += bracket;
  first_.pop_back();
}

JsonWriter &JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter &JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter &JsonWriter::begin_array() {
  open('[');
  return *this;
}

JsonWriter &JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter &JsonWriter::key(std::string_view name) {
  value_start();
  out_ += json_quoted(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter &JsonWriter::string(std::string_view value) {
  value_start();
  out_ += json_quoted(value);
  return *this;
}

JsonWriter &JsonWriter::number(int64_t value) {
  value_start();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter &JsonWriter::number(uint64_t value) {
  value_start();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter &JsonWriter::boolean(bool value) {
  value_start();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter &JsonWriter::null() {
  value_start();
  out_ += "null";
  return *this;
}

JsonWriter &JsonWriter::raw(std::string_view json) {
  value_start();
  out_ += json;
  return *this;
}
