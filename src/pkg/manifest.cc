/*
 * Checks a manifest object in a parsed JSON document, builds a Package from it, and compares two
 * such records. parse_package resolves the object's members to token indices, passes the
 * descriptive ones to read_package_fields and each element of the files array to parse_file, then
 * attaches the manifest's source text. A broken rule ends in fail(), which the code relies on not
 * returning, since the lines after a check use the value as checked. package_same compares file
 * entries, or manifest digests where a record carries no file list.
 */
#include "pkg/manifest.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <unordered_set>

#include "base/fail.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/version.h"

namespace {

// Directories a package may write below.
constexpr std::string_view payload_roots[] = {"bin/",     "lib/",         "usr/share/",
                                              "usr/lib/", "usr/libexec/", "etc/"};
// The system's own configuration: directories, then single files.
constexpr std::string_view protected_prefixes[] = {"etc/quarn/", "etc/dropbear/"};
constexpr std::string_view protected_files[] = {"etc/settings.ini", "etc/shadow", "etc/passwd"};
// Names a transaction gives its own files beside a destination: a package
// owning one would block every later change of its neighbour.
constexpr std::string_view reserved_suffixes[] = {tmp_suffix, config_companion_suffix};

bool starts_with_any(std::string_view text, auto const &prefixes) {
  for (std::string_view prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

bool is_conflict_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// An absent member has a negative index, so the sign is tested before the token is looked up;
// absent and wrongly typed members get the same message.
int array_member(const JsonDoc &doc, int index, const char *key) {
  if (index < 0 || doc.tokens[index].kind != JSON_ARRAY) fail("expected array %s", key);
  return index;
}

// The members of a file entry, in the order object_members reports them.
constexpr std::string_view file_keys[] = {"path", "type",   "size",  "sha256",
                                          "mode", "config", "target"};
// Indexes the array that object_members fills, so the order must match file_keys. F_TARGET has no
// reader: listing the key only keeps an entry that carries it from being refused as unsupported.
enum FileKey { F_PATH, F_TYPE, F_SIZE, F_SHA256, F_MODE, F_CONFIG, F_TARGET, F_COUNT };

PackageFile parse_file(const JsonDoc &doc, int entry, bool installed_record) {
  int at[F_COUNT];
  object_members(doc, entry, file_keys, at);
  PackageFile file;
  file.path = jstr_value(doc, at[F_PATH], "path", 512);
  file.path_key = path_key_of(file.path);
  // Read before the path rules, so a missing type is reported ahead of a forbidden path; its value
  // is judged near the end.
  std::string type = jstr_value(doc, at[F_TYPE], "type", 32);
  if (!safe_path(file.path) || !starts_with_any(file.path, payload_roots))
    fail("forbidden package path %s", file.path.c_str());
  // etc/ is a payload root, so etc/shadow gets past the test above and is stopped here. Single
  // files match only as a whole: etc/shadow.d/file is allowed.
  if (starts_with_any(file.path, protected_prefixes) ||
      std::find(std::begin(protected_files), std::end(protected_files), file.path) !=
          std::end(protected_files))
    fail("protected path %s", file.path.c_str());
  // The database of a system that installed such a package earlier stays
  // readable, so that the package can still be removed.
  if (!installed_record)
    for (std::string_view suffix : reserved_suffixes)
      if (file.path.ends_with(suffix)) fail("reserved package path %s", file.path.c_str());
  int64_t mode = jnum_value(doc, at[F_MODE], "mode");
  // 0777 is 511, so 512 and above, where the sticky, setgid and setuid bits begin, is refused.
  if (mode > 0777) fail("unsafe permissions");
  file.mode = static_cast<uint32_t>(mode);
  file.size = jnum_value(doc, at[F_SIZE], "size");
  if (file.size > package_file_size_limit) fail("file too large");
  file.sha256 = jstr_value(doc, at[F_SHA256], "sha256", 65);
  if (!is_digest_text(file.sha256)) fail("invalid hash");
  int config;
  if (json_boolean(doc, at[F_CONFIG], &config) != 0) fail("invalid config flag");
  if (config && !file.path.starts_with("etc/")) fail("config outside etc");
  file.config = config;
  if (type == "file")
    file.directory = 0;
  else if (type == "directory")
    file.directory = 1;
  else
    fail("unsupported payload type %s", type.c_str());
  if (config && file.directory && !installed_record)
    fail("config flag on directory %s", file.path.c_str());
  return file;
}

// The members of a manifest.
constexpr std::string_view package_keys[] = {"format", "name", "version", "description", "kind",
                                             "arch",   "abi",  "depends", "conflicts",   "files"};
enum PackageKey {
  P_FORMAT,
  P_NAME,
  P_VERSION,
  P_DESCRIPTION,
  P_KIND,
  P_ARCH,
  P_ABI,
  P_DEPENDS,
  P_CONFLICTS,
  P_FILES,
  P_COUNT
};

// read_package_fields sees at + P_NAME as its at[0..7], so the members between format and files
// must stay contiguous and in its order: 9 - 1 = 8.
static_assert(P_FILES - P_NAME == package_field_count);

}  // namespace

void read_package_fields(const JsonDoc &doc, const int *at, Package *p) {
  p->name = jstr_value(doc, at[0], "name", 64);
  p->version = jstr_value(doc, at[1], "version", 64);
  p->description = jstr_value(doc, at[2], "description", 256);
  p->kind = jstr_value(doc, at[3], "kind", 32);
  p->arch = jstr_value(doc, at[4], "arch", 32);
  p->abi = jstr_value(doc, at[5], "abi", 64);
  if (!valid_name(p->name)) fail("invalid package name");
  // Compared with itself for the check alone: version_cmp refuses a malformed version, and the
  // result is not used.
  version_cmp(p->version, p->version);
  if (p->kind != "tool" && p->kind != "application" && p->kind != "library" && p->kind != "kernel")
    fail("invalid package kind");

  // Both lists pass through this scratch array, and their items are moved into vectors of the
  // exact length.
  std::string list[package_list_limit];
  strings(doc, array_member(doc, at[6], "depends"), list, 192, &p->ndepends);
  p->depends.assign(std::make_move_iterator(list), std::make_move_iterator(list + p->ndepends));
  strings(doc, array_member(doc, at[7], "conflicts"), list, 64, &p->nconflicts);
  p->conflicts.assign(std::make_move_iterator(list), std::make_move_iterator(list + p->nconflicts));
  for (int k = 0; k < p->nconflicts; k++)
    if (!is_conflict_name(p->conflicts[k])) fail("invalid conflict name");
}

std::unique_ptr<Package> parse_package(const JsonDoc &doc, int object, bool installed_record) {
  int at[P_COUNT];
  object_members(doc, object, package_keys, at);
  if (jnum_value(doc, at[P_FORMAT], "format") != 1) fail("unsupported package format");
  std::unique_ptr<Package> p;
  try {
    p = std::make_unique<Package>();
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  read_package_fields(doc, at + P_NAME, p.get());

  int files = array_member(doc, at[P_FILES], "files");
  if (doc.tokens[files].children > package_file_limit) fail("too many package files");
  // The room is needed for more than speed: seen holds views of the paths stored in p->files, and
  // a reallocation could leave them dangling.
  p->files.reserve(std::max(1, doc.tokens[files].children));
  // Large manifests look paths up in a set; small ones compare directly.
  std::unordered_set<std::string_view> seen;
  bool use_set = doc.tokens[files].children > 16;
  // next is the token after an element's whole subtree, so the loop steps from entry to entry; for
  // an empty array files + 1 already equals the end.
  for (int e = files + 1; e < doc.tokens[files].next; e = doc.tokens[e].next) {
    PackageFile file = parse_file(doc, e, installed_record);
    bool duplicate = false;
    if (use_set) {
      duplicate = seen.count(file.path) != 0;
    } else {
      for (const PackageFile &earlier : p->files)
        if (earlier.path == file.path) duplicate = true;
    }
    if (duplicate) fail("duplicate payload path");
    p->files.push_back(std::move(file));
    // The view is taken from the stored entry, not from file, whose path has been moved away.
    if (use_set) seen.insert(p->files.back().path);
  }
  p->nfiles = static_cast<int>(p->files.size());
  const JsonToken &t = doc.tokens[object];
  std::string_view text(doc.text + t.start, t.end - t.start);
  // With an owner the record shares the document's text, otherwise it keeps a copy, so the view
  // stays valid after doc is gone.
  if (doc.owner) {
    p->manifest_owner = doc.owner;
    p->manifest = text;
  } else {
    p->set_manifest(std::string(text));
  }
  return p;
}

namespace {

// For a record without its file list: whether the other one's manifest is
// the one it pins, byte for byte.
bool same_pinned_manifest(const Package &a, const Package &b) {
  // At least one record is pinned here. Two pinned ones compare digests; otherwise the listed
  // one's text is hashed.
  if (a.files_elsewhere() && b.files_elsewhere()) return a.manifest_sha256 == b.manifest_sha256;
  const Package &listed = a.files_elsewhere() ? b : a, &pinned = a.files_elsewhere() ? a : b;
  return sha_bytes(listed.manifest.data(), listed.manifest.size()) == pinned.manifest_sha256;
}

}  // namespace

bool package_same(const Package &a, const Package &b) {
  if (a.name != b.name || a.version != b.version || a.abi != b.abi || a.arch != b.arch ||
      a.kind != b.kind || a.ndepends != b.ndepends || a.nconflicts != b.nconflicts)
    return false;
  for (int k = 0; k < a.ndepends; k++)
    if (a.depends[k] != b.depends[k]) return false;
  for (int k = 0; k < a.nconflicts; k++)
    if (a.conflicts[k] != b.conflicts[k]) return false;
  // Decided before the file counts, since a record without its file list has none to compare. Here
  // description and white space do matter, because they change the hashed bytes.
  if (a.files_elsewhere() || b.files_elsewhere()) return same_pinned_manifest(a, b);
  if (a.nfiles != b.nfiles) return false;
  for (int k = 0; k < a.nfiles; k++) {
    const PackageFile &x = a.files[k], &y = b.files[k];
    if (x.path != y.path || x.sha256 != y.sha256 || x.mode != y.mode || x.size != y.size ||
        x.config != y.config || x.directory != y.directory)
      return false;
  }
  return true;
}
