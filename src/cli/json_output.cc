/*
 * Builds the JSON documents piece by piece and writes each with one call at the end. The
 * JsonOutput constructor opens the object and its first member, the listing appends through `w`,
 * and print closes what is open and writes the text. VerifyReport needs two lists at once, so it
 * fills a second writer and splices that text in before printing.
 */
#include "cli/json_output.h"

#include <stdio.h>

#include "cli/commands.h"
#include "cli/query.h"
#include "pkg/installed_db.h"
#include "repo/index_sync.h"

namespace {

// The entry shown for `name` among the offered packages, or nullptr.
const Package *offered_entry(const std::string &name) {
  // The name is compared first because catalog_best may walk the whole table for the entry it is
  // given.
  for (int k = 0; k < navailable; k++)
    if (available[k]->name == name && catalog_best(k)) return available[k];
  return nullptr;
}

void string_or_null(JsonWriter &w, std::string_view key, const std::string *value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

}  // namespace

JsonOutput::JsonOutput(std::string_view key, bool array)
    : on_(option_given("--json")), array_(array) {
  // When off, `w` stays untouched, so callers test the object before they append.
  if (!on_) return;
  w.begin_object().key(key);
  if (array_) w.begin_array();
}

// The flag makes a second call harmless: print calls this again after VerifyReport::print has
// already ended the array.
JsonWriter &JsonOutput::close_first() {
  if (first_open_ && array_) w.end_array();
  first_open_ = false;
  return w;
}

void JsonOutput::print() {
  if (!on_) return;
  close_first().end_object();
  std::string line = w.text() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
}

InstalledUsage installed_usage(const Package &p) {
  InstalledUsage usage;
  for (const PackageFile &f : p.files)
    if (!f.directory) {
      usage.files++;
      usage.bytes += static_cast<uint64_t>(f.size);
    }
  return usage;
}

// Both pointers start at `shown`, and the one that `shown` cannot stand for is then looked up by
// name. Either lookup may find nothing, and its members become null.
void json_package(JsonWriter &w, const Package &shown) {
  const Package *record = &shown, *offered = &shown;
  if (shown.is_installed) {
    offered = offered_entry(shown.name);
  } else {
    int o = find_installed(shown.name);
    record = o >= 0 ? installed[o] : nullptr;
  }
  w.begin_object();
  w.key("name").string(shown.name);
  w.key("version").string(shown.version);
  // `repository` is used as an index into `repos` for offered entries only; an installed record
  // gives its `source` text instead.
  w.key("repository").string(shown.is_installed ? shown.source : repos[shown.repository].id);
  string_or_null(w, "installed", record ? &record->version : nullptr);
  string_or_null(w, "available", offered ? &offered->version : nullptr);
  w.key("reason");
  if (record)
    w.string(record->is_explicit ? "explicit" : "dependency");
  else
    w.null();
  string_or_null(w, "source", record ? &record->source : nullptr);
  w.key("description").string(shown.description);
  w.key("kind").string(shown.kind);
  w.key("arch").string(shown.arch);
  w.key("abi").string(shown.abi);
  w.key("depends").begin_array();
  for (int d = 0; d < shown.ndepends; d++) w.string(shown.depends[d]);
  w.end_array();
  w.key("size");
  if (shown.is_installed)
    w.null();
  else
    w.number(shown.size);
  // Without a record the zeros are never written: null says "not installed", while 0 says a
  // package with no files.
  InstalledUsage usage = record ? installed_usage(*record) : InstalledUsage{};
  w.key("files");
  if (record)
    w.number(usage.files);
  else
    w.null();
  w.key("installed_size");
  if (record)
    w.number(usage.bytes);
  else
    w.null();
  w.end_object();
}

// JSON has no octal numbers, so a mode of 0644 appears as 420.
void json_file(JsonWriter &w, const PackageFile &f) {
  w.begin_object()
      .key("path").string(f.path)
      .key("type").string(f.directory ? "directory" : "file")
      .key("size").number(f.size)
      .key("mode").number(static_cast<int64_t>(f.mode))
      .key("sha256").string(f.sha256)
      .key("config").boolean(f.config != 0)
      .end_object();
}

void json_repository(JsonWriter &w, const Repository &r) {
  w.begin_object().key("id").string(r.id).key("url").string(r.url).key("mirrors").begin_array();
  for (const std::string &mirror : r.mirrors) w.string(mirror);
  w.end_array()
      .key("key").string(r.key)
      .key("prefix").string(r.prefix)
      .key("priority").number(r.priority)
      .key("official").boolean(r.official != 0)
      .key("min_generation").number(r.min_generation)
      .key("generation").number(r.generation)
      .end_object();
}

VerifyReport::VerifyReport() : checked_("packages") {
  findings_.begin_array();
}

// Findings go to their own writer because the packages array is still open, which lets calls to
// finding and checked alternate freely.
void VerifyReport::finding(const Package &p, const PackageFile &f, const char *kind) {
  if (!checked_) return;
  findings_.begin_object()
      .key("package").string(p.name)
      .key("path").string(f.path)
      .key("kind").string(kind)
      .key("config").boolean(f.config != 0)
      .end_object();
}

void VerifyReport::checked(const Package &p) {
  if (!checked_) return;
  checked_.w.begin_object().key("name").string(p.name).key("version").string(p.version).end_object();
}

// The order matters: the findings array is ended before its text is copied, and close_first ends
// the packages array before another key follows. Two differences end the document with
// "differences":2.
void VerifyReport::print(int differences) {
  if (!checked_) return;
  findings_.end_array();
  checked_.close_first().key("findings").raw(findings_.text()).key("differences").number(differences);
  checked_.print();
}
