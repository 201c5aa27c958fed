/*
 * Keeps the held names as one sorted list, which load_holds() and save_holds() replace whole with
 * what parse_holds() returns. That order is what lets is_held() use a binary search.
 */
#include "pkg/holds.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/paths.h"

std::vector<std::string> holds;

std::vector<std::string> parse_holds(std::string_view text) {
  std::vector<std::string> names;
  int line = 0;
  size_t start = 0;
  while (start < text.size()) {
    line++;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    // The names are still in file order here, so repeats need a linear search; sorting earlier
    // would gain nothing, as the line number comes from the text.
    if (!valid_name(name) || std::find(names.begin(), names.end(), name) != names.end())
      fail("invalid holds file: line %d", line);
    names.emplace_back(name);
    // Without a final newline this passes the end: for "tool\nlib" (8 bytes) start becomes 9 and
    // the loop stops.
    start = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

void load_holds() {
  std::string file = path(holds_file);
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("read %s: %s", file.c_str(), strerror(errno));
    // Drops names from an earlier load, which would otherwise stay held.
    holds.clear();
    return;
  }
  holds = parse_holds(read_bytes(file, holds_file_limit));
}

bool is_held(std::string_view name) {
  return std::binary_search(holds.begin(), holds.end(), name);
}

std::string holds_text(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // unique() removes only neighbouring repeats, hence the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text;
  for (const std::string &name : names) text += name + "\n";
  return text;
}

void save_holds(std::vector<std::string> names) {
  std::string text = holds_text(std::move(names));
  std::string file = path(holds_file);
  std::string temporary = file + tmp_suffix;
  write_bytes(temporary, text.data(), text.size(), 0644);
  if (rename(temporary.c_str(), file.c_str()) != 0)
    fail("rename %s: %s", temporary.c_str(), strerror(errno));
  sync_parent(file);
  holds = parse_holds(text);
}
