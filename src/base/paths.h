// The target root, bounded absolute paths, and the two name rules.
//
// Every managed path is kept relative to the target root (no leading "/") and
// made absolute with path() only when a system call needs it. valid_name() and
// safe_path() are the first defence against names that could escape the
// target tree: package and repository identifiers, and relative paths taken
// from manifests, archives and the journal.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// Largest absolute path the program builds, in bytes, terminating zero included.
inline constexpr size_t path_capacity = 4096;

// Target-root prefix: empty for the live system, else an absolute path of at
// most 2000 characters set once from "--root" by the driver and never changed.
extern std::string root;

// root + "/" + name, with one leading "/" of name dropped. Fails with
// "path too long" if the result would exceed 4095 characters.
std::string path(std::string_view name);

// directory + "/" + name for a buffer of `capacity` bytes: fails with
// "path too long" unless the result and its terminating zero fit.
std::string join_path(size_t capacity, std::string_view directory, std::string_view name);

// The directory part of a path with a slash in it: everything before the
// last slash.
std::string parent_of(const std::string &path);

// Package and repository identifiers: 1 to 63 characters from a-z 0-9 - _ .
bool valid_name(std::string_view text);

// A relative path that stays inside the tree: non-empty, no leading "/", at most
// 511 characters, no empty, "." or ".." component, only bytes 33..126 except
// backslash and double quote.
bool safe_path(std::string_view text);
