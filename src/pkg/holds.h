// The holds: installed packages that every transaction leaves at their
// installed version, kept in "var/lib/quarn/holds".
//
// The file holds one package name a line, each line ending in a newline,
// sorted and without repetition as save_holds() writes it; a missing file
// means no holds. It is replaced whole, never edited in place:
//   1. the new text is written to "holds.quarn-tmp" and flushed
//   2. renamed over "holds"
//   3. the state directory is flushed
// A power cut before step 2 leaves the old file (and perhaps the temporary,
// which the next save overwrites and nothing reads); after it, the new one.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// The largest holds file load_holds() reads.
inline constexpr uint64_t holds_file_limit = 1 << 20;

// The held package names, sorted; empty until load_holds().
extern std::vector<std::string> holds;

// Reads the holds file of the target root into `holds`. Fails with
// "invalid holds file: line %d" at the first line that is not a package name
// or repeats an earlier one.
void load_holds();

// Parses the text of a holds file into sorted names; fails as load_holds().
std::vector<std::string> parse_holds(std::string_view text);

// Whether `name` is held.
bool is_held(std::string_view name);

// The text save_holds() writes for these names.
std::string holds_text(std::vector<std::string> names);

// Replaces the holds file with these names, durably (see above), and makes
// them `holds`.
void save_holds(std::vector<std::string> names);
