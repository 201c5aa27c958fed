/*
 * Joins path texts under a byte limit and judges whether names and relative paths are acceptable.
 * The joiners check the length before they allocate, and report an oversized result through fail()
 * rather than cutting it. The two checks return a bool and leave the reaction to the caller.
 */
#include "base/paths.h"

#include "base/fail.h"

std::string root;

std::string path(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (root.size() + 1 + name.size() > path_capacity - 1) fail("path too long");
  std::string out;
  out.reserve(root.size() + 1 + name.size());
  out.append(root).append(1, '/').append(name);
  return out;
}

std::string join_path(size_t capacity, std::string_view directory, std::string_view name) {
  if (directory.size() + name.size() + 1 >= capacity) fail("path too long");
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out.append(directory).append(1, '/').append(name);
  return out;
}

bool valid_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool safe_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  if (text.size() > 511) return false;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    std::string_view component =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash is caught here too: for "usr/x/" the last start equals the size, so the
    // component is empty.
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (unsigned char c : text) {
    if (c == '/') continue;
    if (c < 33 || c > 126 || c == '\\' || c == '"') return false;
  }
  return true;
}

// Without a slash rfind() gives npos and the whole path comes back; "/x" gives an empty string.
std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }
