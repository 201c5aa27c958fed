#include "pkg/version.h"

#include "base/fail.h"
#include "base/paths.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void bad_version(std::string_view text, bool hint) {
  if (hint)
    fail("invalid version %.*s (use A.B.C-rN)", static_cast<int>(text.size()), text.data());
  fail("invalid version %.*s", static_cast<int>(text.size()), text.data());
}

int compare(const Version &a, const Version &b) {
  for (int k = 0; k < 4; k++)
    if (a.part[k] != b.part[k]) return a.part[k] < b.part[k] ? -1 : 1;
  return 0;
}

}  // namespace

void version(std::string_view text, Version &out) {
  size_t p = 0;
  for (int k = 0; k < 4; k++) {
    if (p >= text.size() || !is_digit(text[p])) bad_version(text, true);
    uint64_t value = 0;
    for (; p < text.size() && is_digit(text[p]); p++) {
      value = value * 10 + static_cast<uint64_t>(text[p] - '0');
      if (value > 4294967295u) fail("version overflow");
    }
    out.part[k] = static_cast<uint32_t>(value);
    if (k < 2) {
      if (p >= text.size() || text[p] != '.') bad_version(text, false);
      p++;
    } else if (k == 2) {
      if (text.substr(p, 2) != "-r") bad_version(text, false);
      p += 2;
    }
  }
  if (p != text.size()) bad_version(text, false);
}

int version_cmp(std::string_view a, std::string_view b) {
  Version va, vb;
  version(a, va);
  version(b, vb);
  return compare(va, vb);
}

Dependency dependency(std::string_view expression) {
  size_t space = expression.find(' ');
  std::string_view name = expression.substr(0, space);
  if (name.empty() || name.size() > dependency_name_limit) fail("invalid dependency");
  if (!valid_name(name)) fail("invalid dependency name");
  Dependency out;
  out.name = name;
  if (space != std::string_view::npos) out.constraint = expression.substr(space + 1);
  return out;
}

bool satisfies(std::string_view version_text, std::string_view constraint) {
  if (constraint.empty()) return true;
  size_t p = 0, n = constraint.size();
  while (true) {
    while (p < n && constraint[p] == ' ') p++;
    if (p >= n || (constraint[p] != '=' && constraint[p] != '<' && constraint[p] != '>'))
      fail("invalid dependency constraint %.*s", static_cast<int>(n), constraint.data());
    char op = constraint[p++];
    bool or_equal = op == '=';
    if (op != '=' && p < n && constraint[p] == '=') {
      or_equal = true;
      p++;
    }
    while (p < n && constraint[p] == ' ') p++;
    size_t comma = constraint.find(',', p);
    size_t stop = comma == std::string_view::npos ? n : comma;
    std::string_view clause = constraint.substr(p, stop - p);
    while (!clause.empty() && clause.back() == ' ') clause.remove_suffix(1);
    if (clause.empty() || clause.size() > version_text_limit) fail("invalid dependency version");
    Version candidate, wanted;
    version(version_text, candidate);
    version(clause, wanted);
    int c = compare(candidate, wanted);
    bool ok = (c == 0 && or_equal) || (op == '<' && c < 0) || (op == '>' && c > 0);
    if (!ok) return false;
    if (comma == std::string_view::npos) return true;
    if (comma == n - 1) fail("empty dependency constraint");
    p = comma + 1;
  }
}
