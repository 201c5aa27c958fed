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
#include <vector>

#include "pkg/manifest.h"

// The staged file of `files` entry k in a staging directory: "<staging>/f<k>".
std::string staged_file(const std::string &staging, int k);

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

// Digests of an archive's members of a mebibyte or more, worked out side by
// side ahead of the checks: SHA-256 is one sequential stream per member, so
// separate members are the only work that can be split, and they can be
// hashed while the archive's own digest is computed. The scan that finds
// them never judges the archive and may stop anywhere: the checks look each
// digest up by the offset of its data and compute any that is missing.
class MemberDigests {
 public:
  // Finds the large members of `length` bytes at `data` and hashes them,
  // unless there are fewer than `at_least`.
  void compute(const char *data, size_t length, size_t at_least);
  // The digest of `size` bytes at `offset` of the same data, computed now
  // if not known.
  std::string of(const char *data, size_t offset, size_t size) const;

 private:
  struct Member {
    size_t offset;
    uint64_t size;
    std::string digest;
  };
  std::vector<Member> members_;
};

// The same checks and staging for an archive already read into memory, with
// the digests of its large members when they are `known` already.
void extract_archive(const Package &package, const char *archive, size_t length,
                     const std::string &staging, bool sync = true,
                     const MemberDigests *known = nullptr);
