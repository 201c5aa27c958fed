// Versions A.B.C-rN and dependency expressions "name [constraint]".
//
// Versions are stored as text everywhere and parsed at each comparison; every
// syntax error is reported through fail().
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// A parsed version: A, B, C, N in order of significance.
struct Version {
  uint32_t part[4];
};

// Longest version text and dependency name, in bytes.
inline constexpr size_t version_text_limit = 63;
inline constexpr size_t dependency_name_limit = 63;

// Parses "A.B.C-rN" (decimal runs, leading zeros allowed, each at most
// 4294967295) or fails naming the whole text.
void version(std::string_view text, Version &out);

// -1, 0 or 1 as a is lower than, equal to or higher than b; both are parsed
// (a first), so version_cmp(t, t) checks that t is a valid version.
int version_cmp(std::string_view a, std::string_view b);

// A dependency expression split at its first space: the package name, and the
// constraint text after the space (empty without a space). `constraint` refers
// into the expression, which must outlive it.
struct Dependency {
  std::string name;
  std::string_view constraint;
};

// Splits and checks the name of a dependency expression.
Dependency dependency(std::string_view expression);

// A constraint parsed ahead of evaluation, for callers that test it many
// times. Evaluating it against a valid version gives exactly what satisfies()
// gives: clauses in order, the first unsatisfied one ends the test with false,
// and `error` (when not empty) is the message satisfies() would fail with once
// every clause before it held.
struct Clause {
  char op;        // '=', '<' or '>'
  bool or_equal;  // "=", "<=", ">="
  Version version;
};
struct ParsedConstraint {
  std::vector<Clause> clauses;
  std::string error;
};
ParsedConstraint parse_constraint(std::string_view constraint);
// Evaluates a parsed constraint for a valid version; fails with its error.
bool satisfies_parsed(const Version &candidate, const ParsedConstraint &constraint);

// Splits a dependency expression without reporting: on a malformed name,
// returns false and sets *error to the message dependency() fails with.
bool split_dependency(std::string_view expression, Dependency &out, std::string *error);

// Parses a version without reporting: false with *error set on refusal.
bool parse_version(std::string_view text, Version &out, std::string *error);

// Order of two parsed versions: -1, 0 or 1.
int compare_versions(const Version &a, const Version &b);

// Whether the version satisfies every clause of the constraint ("" always
// does). Clauses are read left to right and the first unsatisfied clause ends
// the test, so a syntax error after it goes unreported.
bool satisfies(std::string_view version_text, std::string_view constraint);
