#include "txn/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/installed_db.h"
#include "txn/fileops.h"

namespace {

constexpr uint64_t journal_limit = 4194304;

std::string in_txn(const char *name) { return txn + "/" + name; }


struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// Undoes one entry.
void undo(const JournalEntry &e, int n) {
  std::string absolute = path(e.path);
  std::string temporary = absolute + tmp_suffix;
  if (temporary.size() > path_capacity - 1) fail("path too long");
  // Nothing below a link or a file is ever touched: what a parent became
  // after the transaction started may lead out of the tree.
  check_parent(absolute);
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
    fail("recover temporary %s", temporary.c_str());
  if (e.directory && !e.had_old) {
    if (rmdir(absolute.c_str()) == 0)
      sync_parent(absolute);
    else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
      fail("recover directory %s", absolute.c_str());
  } else if (!e.directory && e.had_old) {
    replace(txn + "/backup" + std::to_string(n), e.path, e.mode);
    sync_parent(absolute);
  } else if (!e.directory) {
    if (unlink(absolute.c_str()) == 0)
      sync_parent(absolute);
    else if (errno != ENOENT)
      fail("recover unlink %s", absolute.c_str());
  }
}

}  // namespace

void write_journal() {
  std::string journal = in_txn("journal.json");
  int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("create journal");
  std::unique_ptr<FILE, FileCloser> out(fdopen(fd, "w"));
  if (!out) {
    close(fd);
    fail("create journal");
  }
  fputs("{\"format\":1,\"operations\":[", out.get());
  for (int n = 0; n < nops; n++) {
    const Operation &op = ops[n];
    fprintf(out.get(), "%s{\"path\":\"%s\",\"had_old\":%s,\"mode\":%u,\"directory\":%s}",
            n ? "," : "", op.path.c_str(), op.had_old ? "true" : "false", op.old_mode,
            op.directory ? "true" : "false");
  }
  fputs("]}", out.get());
  // A write the stream buffer could not pass on leaves only its error flag:
  // fflush() alone may still succeed afterwards.
  bool ok = fflush(out.get()) == 0 && !ferror(out.get()) && fsync(fileno(out.get())) == 0;
  ok = fclose(out.release()) == 0 && ok;
  if (!ok) fail("flush journal");
  sync_parent(journal);
  std::string marker = in_txn("active");
  write_bytes(marker, "1", 1, 0600);
  sync_parent(marker);
}

std::unique_ptr<JsonDoc> parse_journal(const std::string &text) {
  // 4096 entries need more tokens than the default capacity; the file's size
  // bound is the real limit, and the entry count is checked afterwards.
  return parse_json(text, json_tokens_for(text.size()));
}

std::vector<int> journal_entries(const JsonDoc &doc) {
  object_fields(doc, 0, "|format||operations|");
  if (jnum(doc, 0, "format") != 1) fail("invalid recovery journal");
  int operations = json_get(doc, 0, "operations");
  if (operations < 0 || doc.tokens[operations].kind != JSON_ARRAY)
    fail("invalid recovery operations");
  if (doc.tokens[operations].children > journal_entry_limit) fail("recovery operation limit");
  std::vector<int> entries;
  for (int e = operations + 1; e < doc.tokens[operations].next; e = doc.tokens[e].next)
    entries.push_back(e);
  return entries;
}

JournalEntry journal_entry(const JsonDoc &doc, int index) {
  object_fields(doc, index, "|path||had_old||mode||directory|");
  JournalEntry e;
  e.path = jstr(doc, index, "path", 512);
  if (!safe_path(e.path)) fail("invalid recovery destination");
  if (json_boolean(doc, json_get(doc, index, "had_old"), &e.had_old) != 0 ||
      json_boolean(doc, json_get(doc, index, "directory"), &e.directory) != 0)
    fail("invalid recovery flags");
  int64_t mode = jnum(doc, index, "mode");
  if (mode > 0777) fail("invalid recovery mode");
  e.mode = static_cast<uint32_t>(mode);
  return e;
}

void remove_transaction() {
  std::string marker = in_txn("active");
  struct stat st;
  if (lstat(marker.c_str(), &st) == 0) {
    if (unlink(marker.c_str()) != 0) fail("unlink cleanup %s", marker.c_str());
    sync_parent(marker);
  }
  remove_tree(txn);
  sync_parent(txn);
}

void recover() {
  txn = path(txn_dir);
  struct stat st;
  if (lstat(txn.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("inspect transaction");
  }
  // A transaction path that is not a real directory (a link included, which is
  // never followed) holds no marker: it is discarded like unapplied staging.
  bool active = false;
  if (S_ISDIR(st.st_mode)) {
    struct stat marker;
    active = lstat(in_txn("active").c_str(), &marker) == 0;
    if (!active && errno != ENOENT) fail("inspect journal marker");
  }
  if (!active) {
    remove_tree(txn);
    fprintf(stderr, "Removed unapplied staging transaction\n");
    return;
  }
  std::string committed = sha_file(in_txn("new.db"));
  std::string database = path(installed_db_path);
  if (lstat(database.c_str(), &st) == 0 && sha_file(database) == committed) {
    fprintf(stderr, "Committed transaction recovered\n");
  } else {
    std::string text = read_bytes(in_txn("journal.json"), journal_limit);
    std::unique_ptr<JsonDoc> doc = parse_journal(text);
    std::vector<int> entries = journal_entries(*doc);
    for (int n = static_cast<int>(entries.size()) - 1; n >= 0; n--)
      undo(journal_entry(*doc, entries[n]), n);
    replace(in_txn("old.db"), installed_db_path, 0600);
    fprintf(stderr, "Interrupted transaction rolled back\n");
  }
  remove_transaction();
}
