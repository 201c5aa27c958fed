// Compact JSON text built piece by piece, for documents other programs read:
// members in the order written, no white space, strings escaped so that any
// bytes a package or a file name holds come back the same through a JSON
// reader.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// `text` as a JSON string, quotes included: '"', '\' and the control
// characters (below 0x20, and DEL) are escaped; well-formed UTF-8 goes as it
// is, and each other byte from 0x80 up (quarn's reader takes any) becomes
// the escape of U+FFFD, so that the document is valid JSON whatever the
// text holds.
std::string json_quoted(std::string_view text);

class JsonWriter {
 public:
  JsonWriter &begin_object();
  JsonWriter &end_object();
  JsonWriter &begin_array();
  JsonWriter &end_array();
  // The name of the next member of the object being written.
  JsonWriter &key(std::string_view name);
  JsonWriter &string(std::string_view value);
  JsonWriter &number(int64_t value);
  JsonWriter &number(uint64_t value);
  JsonWriter &number(int value) { return number(static_cast<int64_t>(value)); }
  JsonWriter &boolean(bool value);
  JsonWriter &null();
  // Text that is already JSON (a stored manifest), put in as it is.
  JsonWriter &raw(std::string_view json);

  const std::string &text() const { return out_; }

 private:
  void value_start();
  void open(char bracket);   // an object or array begins
  void close(char bracket);  // the innermost one ends
  std::string out_;
  std::vector<bool> first_;  // per open object or array: nothing in it yet
  bool after_key_ = false;
};
