#include "pkg/installed_db.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/json_pieces.h"
#include "base/parallel.h"
#include "base/paths.h"

Package *installed[installed_capacity];
int ninstalled = 0;

namespace {

// The database text around the records; the writer emits nothing else but
// the record heads, the manifests and the separators.
constexpr char db_head[] = "{\"format\":1,\"packages\":[";
constexpr char db_tail[] = "]}\n";
// A record is the head, its manifest and a closing brace:
// {"source":"S","explicit":B,"manifest":M}.
constexpr std::string_view head_open = "{\"source\":\"";
constexpr std::string_view head_explicit = "\",\"explicit\":true,\"manifest\":";
constexpr std::string_view head_implicit = "\",\"explicit\":false,\"manifest\":";

std::string record_head(std::string_view source, bool is_explicit) {
  std::string head(head_open);
  head += source;
  head += is_explicit ? head_explicit : head_implicit;
  return head;
}

// The database file as load_state() read it: which file it was, and whether
// its text is exactly what db_text() gives for the records read (as the last
// transaction wrote it), so that db_as_loaded() need not read it again.
struct LoadedFile {
  bool canonical = false;
  struct stat identity {};
};
LoadedFile loaded_file;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The installed records by name: the planner and the solver look names up
// for every package they meet.
std::unordered_map<std::string_view, int> &installed_names() {
  static std::unordered_map<std::string_view, int> names;
  return names;
}

}  // namespace

void clear_installed() {
  for (int i = 0; i < ninstalled; i++) delete installed[i];
  ninstalled = 0;
  installed_names().clear();
  loaded_file = LoadedFile();
}

void add_installed(Package *p) {
  installed_names().emplace(p->name, ninstalled);
  installed[ninstalled++] = p;
}

int find_installed(std::string_view name) {
  auto at = installed_names().find(name);
  return at == installed_names().end() ? -1 : at->second;
}

namespace {

// One record of the database: its manifest and what the database says of it.
std::unique_ptr<Package> read_record(const JsonDoc &doc, int e) {
  static constexpr std::string_view keys[] = {"source", "explicit", "manifest"};
  int at[3];
  object_members(doc, e, keys, at);
  std::unique_ptr<Package> p = parse_package(doc, at[2], true);
  p->is_installed = 1;
  p->repository = -1;
  p->source = jstr_value(doc, at[0], "source", 64);
  if (json_boolean(doc, at[1], &p->is_explicit) != 0) fail("invalid installed flags");
  p->loaded_explicit = p->is_explicit;
  return p;
}

// The packages array of a database (or of its outline), after the checks of
// the document around it.
int packages_array(const JsonDoc &doc) {
  object_fields(doc, 0, "|format||packages|");
  if (jnum(doc, 0, "format") != 1) fail("unsupported installed database");
  int packages = json_get(doc, 0, "packages");
  if (packages < 0 || doc.tokens[packages].kind != JSON_ARRAY) fail("invalid installed database");
  return packages;
}

// Takes the records read, in database order; `failures` holds what reading
// each one refused (empty when it was read). There may be one entry more
// than the table holds: it is refused in its turn.
void keep_records(std::vector<std::unique_ptr<Package>> &records,
                  const std::vector<std::string> &failures) {
  for (size_t i = 0; i < failures.size(); i++) {
    if (ninstalled == installed_capacity) fail("too many installed packages");
    if (!failures[i].empty()) fail("%s", failures[i].c_str());
    if (find_installed(records[i]->name) >= 0) fail("duplicate installed package");
    add_installed(records[i].release());
  }
}

// The whole database as one document: every refusal with its message.
void read_whole(std::string_view text, const std::shared_ptr<const void> &owner) {
  // A system with a few thousand files needs far more than the default token
  // capacity; the file's size bound is what limits the database.
  std::unique_ptr<JsonDoc> doc = parse_json_owned(text, owner);
  int packages = packages_array(*doc);
  // The records are read side by side; what they say is checked, and the
  // first refusal reported, in database order.
  std::vector<int> entries;
  for (int e = packages + 1; e < doc->tokens[packages].next; e = doc->tokens[e].next) {
    entries.push_back(e);
    if (entries.size() > installed_capacity) break;  // refused below, in its turn
  }
  size_t readable = std::min<size_t>(entries.size(), installed_capacity);
  std::vector<std::unique_ptr<Package>> records(readable);
  std::vector<std::string> failures =
      parallel_checks(readable, [&](size_t i) { records[i] = read_record(*doc, entries[i]); });
  failures.resize(entries.size());
  keep_records(records, failures);
}

// Whether the text is exactly what db_text() writes for the records read
// from its pieces: the frame, the separators and each record's head as the
// writer puts them, and nothing around a record's manifest.
bool written_by_db(std::string_view text, const JsonPieces &pieces,
                   const std::vector<std::unique_ptr<Package>> &records) {
  if (pieces.outline_text != std::string(db_head) + db_tail) return false;
  const char *next = text.data() + sizeof db_head - 1;
  for (size_t i = 0; i < records.size(); i++) {
    std::string_view e = pieces.elements[i];
    const Package &p = *records[i];
    std::string head = record_head(p.source, p.is_explicit);
    if (e.data() != next || e.size() != head.size() + p.manifest.size() + 1 || !e.starts_with(head))
      return false;
    next = e.data() + e.size() + 1;  // past the comma
  }
  return true;
}

// The database record by record, each parsed on its own, side by side: what
// a database that reads without a refusal gives. False, with nothing kept,
// for anything else; the whole document then says what is wrong.
bool read_in_pieces(std::string_view text, const std::shared_ptr<const void> &owner,
                    bool *canonical) {
  JsonPieces pieces;
  if (!split_json_array(text, "packages", &pieces)) return false;
  try {
    QuietFailures quiet;
    packages_array(*pieces.outline);
  } catch (const Failure &) {
    return false;
  }
  size_t count = pieces.elements.size();
  if (count > installed_capacity) return false;
  std::vector<std::unique_ptr<Package>> records(count);
  std::vector<std::string> failures = parallel_checks(count, [&](size_t i) {
    records[i] =
        read_record(*parse_json_owned(pieces.elements[i], owner, JsonPieces::element_depth), 0);
  });
  for (const std::string &failure : failures)
    if (!failure.empty()) return false;
  *canonical = written_by_db(text, pieces, records);
  keep_records(records, failures);
  return true;
}

}  // namespace

void load_state() {
  std::string file = path(installed_db_path);
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("read installed state");
  }
  // The records' manifests are views into the text, which they keep.
  std::shared_ptr<const LargeText> text = read_large(file, installed_db_limit);
  bool canonical = false;
  if (!read_in_pieces(text->view(), text, &canonical)) read_whole(text->view(), text);
  // The text read belongs to the file that is there now, unchanged.
  struct stat after;
  if (canonical && lstat(file.c_str(), &after) == 0 && same_file(st, after) &&
      static_cast<uint64_t>(st.st_size) == text->size())
    loaded_file = LoadedFile{true, st};
}

uint64_t db_size(Package *const *records, int count) {
  // Records are separated by commas.
  uint64_t size = sizeof db_head - 1 + sizeof db_tail - 1;
  for (int i = 0; i < count; i++) {
    const Package &p = *records[i];
    size += (i ? 1 : 0) + head_open.size() + p.source.size() +
            (p.is_explicit ? head_explicit : head_implicit).size() + p.manifest.size() + 1;
  }
  return size;
}

void check_db_size(Package *const *records, int count) {
  if (db_size(records, count) > installed_db_limit) fail("installed database would be too large");
}

std::string db_text(Package *const *records, int count) {
  std::string text;
  text.reserve(db_size(records, count));
  text += db_head;
  for (int i = 0; i < count; i++) {
    const Package &p = *records[i];
    if (i) text += ',';
    text += record_head(p.source, p.is_explicit);
    text += p.manifest;
    text += '}';
  }
  text += db_tail;
  return text;
}

void db(const std::string &file, Package *const *records, int count, Flush flush) {
  check_db_size(records, count);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("write package database");
  // A large database goes out in a few large writes; the buffer outlives
  // the stream.
  std::unique_ptr<char[]> buffer(new char[stream_buffer_size]);
  std::unique_ptr<FILE, FileCloser> out(fdopen(fd, "w"));
  if (!out) {
    close(fd);
    fail("write package database");
  }
  setvbuf(out.get(), buffer.get(), _IOFBF, stream_buffer_size);
  fputs(db_head, out.get());
  for (int i = 0; i < count; i++) {
    const Package &p = *records[i];
    if (!valid_name(p.source)) fail("invalid installed source");
    fprintf(out.get(), "%s%s", i ? "," : "", record_head(p.source, p.is_explicit).c_str());
    if (fwrite(p.manifest.data(), 1, p.manifest.size(), out.get()) != p.manifest.size())
      fail("write manifest database");
    fputc('}', out.get());
  }
  fputs(db_tail, out.get());
  // A write the stream buffer could not pass on leaves only its error flag:
  // fflush() alone may still succeed afterwards.
  bool ok = fflush(out.get()) == 0 && !ferror(out.get());
  if (ok && flush == Flush::now) ok = fsync(fileno(out.get())) == 0;
  if (ok && flush == Flush::later) start_write_back(fileno(out.get()), db_size(records, count));
  ok = fclose(out.release()) == 0 && ok;
  if (!ok) fail("sync database");
}

void db_as_loaded(const std::string &file) {
  // The solver rewrites the explicit flags of the installed records it keeps;
  // the database before the command has the flags as they were read.
  struct Restore {
    int flags[installed_capacity];
    Restore() {
      for (int i = 0; i < ninstalled; i++) {
        flags[i] = installed[i]->is_explicit;
        installed[i]->is_explicit = installed[i]->loaded_explicit;
      }
    }
    ~Restore() {
      for (int i = 0; i < ninstalled; i++) installed[i]->is_explicit = flags[i];
    }
  } restore;
  // Usually the database file holds exactly this text, written by the last
  // transaction: then it becomes the file under a second name, without a
  // byte written or flushed. Transactions replace the database by renaming
  // a new file over it, never by writing into it, so this name keeps the
  // old content.
  std::string current = path(installed_db_path);
  bool writable = true;  // what db() would refuse is left to db()
  for (int i = 0; i < ninstalled; i++)
    writable = writable && valid_name(installed[i]->source);
  struct stat st;
  if (writable && lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 07777) == 0600 &&
      static_cast<uint64_t>(st.st_size) == db_size(installed, ninstalled)) {
    // The file read at the start, unchanged since (a write would have moved
    // its change time), and written by db() for these records: no need to
    // read it again.
    bool same = loaded_file.canonical && same_file(st, loaded_file.identity);
    try {
      QuietFailures quiet;
      same = same || read_bytes(current, installed_db_limit) == db_text(installed, ninstalled);
    } catch (const Failure &) {
      // Written out below instead.
    }
    if (same && link(current.c_str(), file.c_str()) == 0) return;
  }
  db(file, installed, ninstalled);
}
