// The package manifest and the in-memory package record.
//
// One reader, parse_package(), validates a manifest object wherever it is
// found (a repository index entry, an installed database entry, an archive's
// manifest.json) and turns it into a Package. Every later stage relies on its
// rules: known keys only, bounded values, file paths only below the
// directories a package may write to and never the system's own
// configuration.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/filenames.h"
#include "base/json.h"

inline constexpr int package_list_limit = 32;    // depends, conflicts
inline constexpr int package_file_limit = 512;   // files per manifest
inline constexpr int64_t package_file_size_limit = 134217728;
// The longest manifest: an archive's manifest.json, or one an index pins.
inline constexpr uint64_t manifest_size_limit = 4194304;
// Beside a configuration file the administrator has changed, an upgrade puts
// the new version under this suffix.

struct PackageFile {
  std::string path;    // relative to the target root, at most 511 bytes
  std::string sha256;  // 64 lower-case hex digits
  int64_t size = 0;
  uint32_t mode = 0;   // permission bits 0..0777
  int config = 0;      // configuration file under etc/
  int directory = 0;   // 1 for a directory entry
  uint32_t path_key = 0;  // path_key_of(path): equal paths have equal keys
};

// A hash of a path, kept beside it: a test of whether two paths may be equal
// that reads no byte of either.
inline uint32_t path_key_of(std::string_view path) {
  uint32_t h = 2166136261u;
  for (unsigned char c : path) h = (h ^ c) * 16777619u;
  return h;
}

struct Package {
  std::string name;
  std::string version;
  std::string description;
  std::string kind;
  std::string arch;
  std::string abi;
  // Sized to what the manifest lists (at most package_list_limit each): a
  // catalogue holds tens of thousands of records, most with few of either.
  std::vector<std::string> depends;    // ndepends expressions, as written
  std::vector<std::string> conflicts;  // nconflicts package names
  int ndepends = 0;
  int nconflicts = 0;
  int nfiles = 0;
  std::vector<PackageFile> files;  // nfiles entries, manifest order
  // The manifest object's exact source text: a view into the document it was
  // read from, kept alive by `manifest_owner`, or into a copy of its own.
  std::string_view manifest;
  std::shared_ptr<const void> manifest_owner;
  // Filled by whoever obtained the manifest:
  int repository = 0;     // index into repos; -1 for an installed record
  // Id of the repository the package comes from, which the installed
  // database records for it: the index reader sets its repository's, the
  // installed database reader the one recorded; empty for any other record.
  std::string source;
  int is_explicit = 0;    // asked for by name, not pulled in as a dependency
  int is_installed = 0;   // read from the installed database
  int loaded_explicit = 0;  // is_explicit as read from the database
  int reinstall = 0;      // to be installed again although unchanged
  std::string sha256;     // archive digest from the index
  std::string url;        // archive path relative to the repository address
  uint64_t size = 0;      // archive size from the index
  // A record from an index without file lists (format 2) has no files until
  // its manifest is fetched; the index pins that manifest and says what it
  // holds. manifest_sha256 is empty for every other record.
  std::string manifest_sha256;   // SHA-256 of the manifest's bytes
  uint64_t manifest_size = 0;    // the manifest's length in bytes
  int listed_files = 0;          // the manifest's file entries
  uint64_t installed_size = 0;   // the sum of their sizes
  bool files_elsewhere() const { return !manifest_sha256.empty(); }

  uint64_t manifest_len() const { return manifest.size(); }
  // Gives the record a manifest text of its own.
  void set_manifest(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    manifest = *owned;
    manifest_owner = std::move(owned);
  }
};

// Reads and checks the manifest object at token `object` of a parsed document.
// The caller owns the result. Refusals go to fail(). An installed record
// (`installed_record`) is spared the rules that only keep new packages from
// being installed (reserved names, configuration directories): a system
// that installed one earlier must still be able to read and remove it.
std::unique_ptr<Package> parse_package(const JsonDoc &doc, int object,
                                       bool installed_record = false);

// The members that say a package's identity, platform and relations: name,
// version, description, kind, arch, abi, depends, conflicts, in this order.
inline constexpr int package_field_count = 8;

// Reads those members from the tokens at[0..7] (-1 for one absent) into `p`,
// with the rules of a manifest.
void read_package_fields(const JsonDoc &doc, const int *at, Package *p);

// Whether two records describe the same package content: identity, platform,
// dependencies, conflicts and files in order. The description and the
// manifest's own text (white space, member order) do not count. A record
// without its file list is the same as another only when the other's
// manifest is the one it pins (or pins the same one).
bool package_same(const Package &a, const Package &b);
