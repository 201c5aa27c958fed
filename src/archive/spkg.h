// Package archive reader: a narrow USTAR subset checked against the signed
// manifest of the package's index entry.
//
// The archive holds manifest.json first, then one "payload/<path>" member for
// every entry of the manifest's files list, then the end marker. Every byte is
// checked in one pass over the archive in memory; regular-file contents are
// staged as "<staging>/f<k>" (k the entry's position in the files list) with
// the entry's mode, written durably. Nothing is written outside the staging
// directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pkg/manifest.h"

// The largest archive that is read into memory.
inline constexpr uint64_t archive_limit = 134217728;

// Reads a USTAR octal number field of `width` bytes: blanks or NULs, digits,
// then only blanks or NULs.
uint64_t octal(const char *field, size_t width);

// Checks the downloaded archive of `package` (its index record) and stages its
// files in `staging`, which is created with its parents. With `sync` false the
// staged files are not flushed: nothing reads them after a power cut.
void extract(const Package &package, const std::string &archive, const std::string &staging,
             bool sync = true);

// The same checks and staging for an archive already read into memory.
void extract_archive(const Package &package, const char *archive, size_t length,
                     const std::string &staging, bool sync = true);
