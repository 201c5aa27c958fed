/*
 * Parses four-part version texts, orders them, splits dependency expressions into a name and a
 * constraint, and tests a version against that constraint. Parsers that return bool report through
 * an error string, and thin wrappers turn that string into a call to fail. A constraint is a
 * comma-separated list of clauses that must all hold. It can be checked straight from text or
 * parsed once and tested against many candidates; both routes share one clause walker and report a
 * malformed tail only if no earlier clause has already rejected the candidate.
 */
#include "pkg/version.h"

#include <stdio.h>

#include "base/fail.h"
#include "base/paths.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string bad_version(std::string_view text, bool hint) {
  std::string message = "invalid version ";
  message.append(text);
  if (hint) message += " (use A.B.C-rN)";
  return message;
}

// The message can contain caller text, so it goes through "%s"; a percent sign in it would
// otherwise be read as a format directive.
[[noreturn]] void fail_with(const std::string &message) { fail("%s", message.c_str()); }

// `c` is the sign from compare_versions(candidate, wanted). A plain '=' must arrive with
// `or_equal` set, since only the first test can accept it.
bool holds(char op, bool or_equal, int c) {
  return (c == 0 && or_equal) || (op == '<' && c < 0) || (op == '>' && c > 0);
}

}  // namespace

// The first differing part decides, numerically: 1.2.0-r9 sorts before 1.10.0-r0 because 2 < 10.
int compare_versions(const Version &a, const Version &b) {
  for (int k = 0; k < 4; k++)
    if (a.part[k] != b.part[k]) return a.part[k] < b.part[k] ? -1 : 1;
  return 0;
}

// On failure `out` may already hold the leading parts, so use it only after a true return. `error`
// is written only on failure.
bool parse_version(std::string_view text, Version &out, std::string *error) {
  size_t p = 0;
  for (int k = 0; k < 4; k++) {
    if (p >= text.size() || !is_digit(text[p])) return *error = bad_version(text, true), false;
    uint64_t value = 0;
    for (; p < text.size() && is_digit(text[p]); p++) {
      value = value * 10 + static_cast<uint64_t>(text[p] - '0');
      // Checked after every digit, so `value` is at most 32 bits wide before the next
      // multiplication and cannot wrap, however long the digit run.
      if (value > 4294967295u) return *error = "version overflow", false;
    }
    out.part[k] = static_cast<uint32_t>(value);
    if (k < 2) {
      if (p >= text.size() || text[p] != '.') return *error = bad_version(text, false), false;
      p++;
    } else if (k == 2) {
      if (text.substr(p, 2) != "-r") return *error = bad_version(text, false), false;
      p += 2;
    }
  }
  if (p != text.size()) return *error = bad_version(text, false), false;
  return true;
}

void version(std::string_view text, Version &out) {
  std::string error;
  if (!parse_version(text, out, &error)) fail_with(error);
}

int version_cmp(std::string_view a, std::string_view b) {
  Version va, vb;
  version(a, va);
  version(b, vb);
  return compare_versions(va, vb);
}

bool split_dependency(std::string_view expression, Dependency &out, std::string *error) {
  size_t space = expression.find(' ');
  // With no space, `find` gives npos and the whole expression becomes the name. A leading space
  // gives an empty name, which is refused.
  std::string_view name = expression.substr(0, space);
  if (name.empty() || name.size() > dependency_name_limit)
    return *error = "invalid dependency", false;
  if (!valid_name(name)) return *error = "invalid dependency name", false;
  out.name = name;
  out.constraint = space == std::string_view::npos ? std::string_view() : expression.substr(space + 1);
  return true;
}

Dependency dependency(std::string_view expression) {
  Dependency out;
  std::string error;
  if (!split_dependency(expression, out, &error)) fail_with(error);
  return out;
}

// Both readers of constraint texts walk the clauses the same way; `Visit` gets
// each clause's operator and version text and returns false to stop early.
namespace {

template <typename Visit>
void walk_constraint(std::string_view constraint, std::string *error, Visit visit) {
  if (constraint.empty()) return;
  size_t p = 0, n = constraint.size();
  while (true) {
    while (p < n && constraint[p] == ' ') p++;
    if (p >= n || (constraint[p] != '=' && constraint[p] != '<' && constraint[p] != '>')) {
      *error = "invalid dependency constraint ";
      error->append(constraint);
      return;
    }
    char op = constraint[p++];
    // '=' counts as its own or-equal form, so "==" is not an operator: the second '=' stays in the
    // version text.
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
    if (clause.empty() || clause.size() > version_text_limit) {
      *error = "invalid dependency version";
      return;
    }
    if (!visit(op, or_equal, clause, error)) return;
    if (comma == std::string_view::npos) return;
    // Reached only after the clause before the comma was visited and accepted. A comma followed by
    // spaces alone passes here and fails the operator check instead.
    if (comma == n - 1) {
      *error = "empty dependency constraint";
      return;
    }
    p = comma + 1;
  }
}

}  // namespace

// Does not fail on bad input: clauses read before the fault are kept next to the error, for
// satisfies_parsed to weigh in that order.
ParsedConstraint parse_constraint(std::string_view constraint) {
  ParsedConstraint parsed;
  walk_constraint(constraint, &parsed.error,
                  [&](char op, bool or_equal, std::string_view text, std::string *error) {
                    Clause clause{op, or_equal, {}};
                    if (!parse_version(text, clause.version, error)) return false;
                    parsed.clauses.push_back(clause);
                    return true;
                  });
  return parsed;
}

bool satisfies_parsed(const Version &candidate, const ParsedConstraint &constraint) {
  for (const Clause &c : constraint.clauses)
    if (!holds(c.op, c.or_equal, compare_versions(candidate, c.version))) return false;
  // Must follow the loop: a candidate rejected by an earlier clause gets false, not a failure
  // about a later malformed one.
  if (!constraint.error.empty()) fail_with(constraint.error);
  return true;
}

bool satisfies(std::string_view version_text, std::string_view constraint) {
  bool result = true;
  std::string error;
  walk_constraint(constraint, &error,
                  [&](char op, bool or_equal, std::string_view text, std::string *) {
                    Version candidate, wanted;
                    // Parsed inside the visit, so an empty constraint accepts any `version_text`
                    // without looking at it.
                    version(version_text, candidate);
                    version(text, wanted);
                    result = holds(op, or_equal, compare_versions(candidate, wanted));
                    return result;
                  });
  if (!result) return false;
  if (!error.empty()) fail_with(error);
  return true;
}
