// Directories of the target tree, opened beneath the root without following
// symbolic links.
//
// Every change a transaction makes is done relative to the descriptor of the
// destination's directory (renameat, unlinkat, mkdirat, openat, fsync of the
// descriptor), and that descriptor is opened by resolving the directory's
// path beneath the root with no link allowed anywhere on the way: openat2()
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else a
// walk that opens one component at a time with O_NOFOLLOW | O_DIRECTORY.
// A link swapped in for a directory before it is opened is refused; one
// swapped in afterwards is never followed, since the path is not resolved
// again. Descriptors are kept for the rest of the process, so a transaction
// resolves each directory once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace beneath {

// The descriptor (O_RDONLY | O_DIRECTORY) of the directory at the root-relative
// path `relative` ("" is the root; no leading slash), owned by the cache, or
// -1 when a component does not exist. A component that exists as anything but
// a real directory fails with "symlink/non-directory in destination %s" (its
// absolute path); any other error fails with "cannot inspect destination".
int directory(std::string_view relative);

// directory() that first creates the missing components (bits 0755, umask
// applied), appending the absolute path of each to `created`, outermost first:
// "mkdir %s: %s" when one cannot be made.
int make_directory(std::string_view relative, std::vector<std::string> *created);

// Drops the cached descriptors of `relative` and of everything below it,
// after the program removed or replaced that directory itself.
void forget(std::string_view relative);

// Drops every cached descriptor (tests change the tree between runs).
void forget_all();

// Whether openat2() is tried before the walk (for tests of the walk, which
// otherwise runs only on kernels without it). Drops the cache.
void use_openat2(bool use);

// The root-relative directory and the last component of a root-relative path:
// "usr/bin/sh" gives "usr/bin" and "sh", "sh" gives "" and "sh".
std::string_view directory_of(std::string_view relative);
std::string_view name_of(std::string_view relative);

}  // namespace beneath
