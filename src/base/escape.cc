/*
 * Copies text from front to back, replacing control bytes with printable escapes. Without a
 * terminal each byte is judged alone; with one, bytes from 0x80 up are first tried as UTF-8,
 * because the same byte can be a C1 control alone and an ordinary part of a longer character. The
 * stream overload only chooses between these two modes.
 */
#include "base/escape.h"

#include <stdint.h>
#include <unistd.h>

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8_length(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t code;
  // Leads 0xc0 and 0xc1 could only begin overlong forms, and continuation bytes begin nothing, so
  // they get 0.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    code = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    code = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to length - 1 bytes past i.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; k++) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    code = code << 6 | (next & 0x3f);
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF are not valid.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff))
    return 0;
  return length;
}

bool is_c1_sequence(std::string_view text, size_t i, size_t length) {
  // No lower bound is tested: utf8_length() has already required the second byte to be at least
  // 0x80.
  return length == 2 && static_cast<unsigned char>(text[i]) == 0xc2 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void escape_byte(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

}  // namespace

std::string visible(std::string_view text, bool terminal) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escape_byte(out, c);
      i++;
      continue;
    }
    if (c < 0x80 || !terminal) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    size_t length = utf8_length(text, i);
    if (length != 0 && !is_c1_sequence(text, i, length)) {
      out.append(text.substr(i, length));
      i += length;
    } else if (length != 0) {
      escape_byte(out, static_cast<unsigned char>(text[i]));
      escape_byte(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      // A byte outside valid UTF-8: only the C1 range is acted on.
      if (c <= 0x9f)
        escape_byte(out, c);
      else
        out += static_cast<char>(c);
      // Advancing one byte lets whatever follows a broken lead be judged afresh.
      i++;
    }
  }
  return out;
}

std::string visible(std::string_view text, FILE *stream) {
  return visible(text, isatty(fileno(stream)) == 1);
}
