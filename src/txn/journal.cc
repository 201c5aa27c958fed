#include "txn/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/beneath.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/installed_db.h"
#include "txn/engine.h"
#include "txn/fileops.h"
#include "txn/history.h"

namespace {

// 65,536 entries of the longest paths a manifest allows fit well within it.
constexpr uint64_t journal_limit = 67108864;

std::string in_txn(const char *name) {
  return txn_dir_path + "/" + name;
}

// Where an entry lives: its directory, opened beneath the root without
// following links (-1 when the directory does not exist), and its name there.
// Nothing below a link or a file is ever touched: what a directory became
// after the transaction started may lead out of the tree.
struct Place {
  std::string absolute;
  std::string name;
  int dir;
  explicit Place(const std::string &path)
      : absolute(::path(path)),
        name(beneath::name_of(path)),
        dir(beneath::directory(beneath::directory_of(path))) {}
};

// Removes a name that recovery wants gone: 0 when it is gone, else the
// error. A name that does not exist is gone whatever unlinkat() said about
// it: a read-only file system answers EROFS even for an absent name.
// `removed` tells whether this call removed it.
int remove_name(int dir, const std::string &name, bool directory, bool *removed) {
  *removed = false;
  if (dir < 0) return 0;  // its directory is gone, and the name with it
  *removed = unlinkat(dir, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
  if (*removed) return 0;
  int error = errno;
  struct stat st;
  if (error == ENOENT ||
      (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
    return 0;
  return error;
}

// What the rollback changed, made durable in one batch once every entry is
// undone and before the transaction is deleted: until then an interruption
// finds the journal and undoes it again, and each step of undoing is one
// that changes nothing when it is repeated.
FlushBatch undone;

// Whether two open regular files hold the same bytes.
bool same_content(int a, int b) {
  char x[65536], y[65536];
  while (true) {
    ssize_t n = read_up_to(a, x, sizeof x);
    if (n < 0 || read_up_to(b, y, static_cast<size_t>(n)) != n) return false;
    if (n == 0) return true;
    if (memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
  }
}

// Whether the destination still is the backed-up file, so that restoring it
// would change nothing: the very same inode (a backup is often a second name
// of the file), or, for a backup copied from another file system, a regular
// file with its bits and bytes. A destination that stays is flushed, since
// the rollback ends with deleting its backup.
bool still_backed_up(const Place &at, const std::string &backup, uint32_t mode) {
  struct stat dst, bst;
  if (at.dir < 0 || fstatat(at.dir, at.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(dst.st_mode))
    return false;
  if (lstat(backup.c_str(), &bst) != 0) return false;  // restoring reports it
  if (dst.st_dev == bst.st_dev && dst.st_ino == bst.st_ino) return true;
  if (dst.st_dev == bst.st_dev || (dst.st_mode & 07777) != mode || dst.st_size != bst.st_size)
    return false;
  Fd a(openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  Fd b(open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!a.valid() || !b.valid() || !same_content(a.get(), b.get())) return false;
  undone.files.push_back(at.absolute);
  return true;
}

// Puts the backup back at the destination: linked into place where it can
// be (no byte copied, no space needed, and a second recovery finds the
// destination to be the backup), else copied.
void restore_file(const JournalEntry &e, const Place &at, const std::string &backup) {
  if (!still_backed_up(at, backup, e.mode)) replace_by_link(backup, e.path, e.mode, &undone);
}

// Removes the temporary name beside an entry's destination. Its removal is
// flushed with the rest of the rollback even where the destination needs
// nothing: come back after a power cut, it would refuse the next change of
// that file.
void remove_temporary(const Place &at) {
  std::string temporary = at.absolute + tmp_suffix;
  if (temporary.size() > path_capacity - 1) fail("path too long");
  bool removed;
  if (remove_name(at.dir, at.name + tmp_suffix, false, &removed) != 0)
    fail("recover temporary %s", temporary.c_str());
  if (removed) undone.directories.push_back(parent_of(at.absolute));
}

// Removes a directory the transaction made, unless something is in it.
void remove_created_directory(const JournalEntry &e, const Place &at) {
  bool removed;
  int error = remove_name(at.dir, at.name, true, &removed);
  if (error != 0 && error != ENOTEMPTY && error != EEXIST)
    fail("recover directory %s", at.absolute.c_str());
  if (removed) {
    undone.directories.push_back(parent_of(at.absolute));
    beneath::forget(e.path);
  }
}

// Undoes the entry at position n.
void undo(const JournalEntry &e, int n) {
  Place at(e.path);
  remove_temporary(at);
  bool removed;
  if (e.directory && !e.had_old) {
    remove_created_directory(e, at);
  } else if (!e.directory && e.had_old) {
    restore_file(e, at, txn_dir_path + "/" + backup_prefix + std::to_string(n));
  } else if (!e.directory) {
    if (remove_name(at.dir, at.name, false, &removed) != 0)
      fail("recover unlink %s", at.absolute.c_str());
    if (removed) undone.directories.push_back(parent_of(at.absolute));
  }
}

// Orders directories so that each comes before those above it.
void deepest_first(std::vector<JournalEntry> &directories) {
  std::stable_sort(
      directories.begin(), directories.end(),
      [](const JournalEntry &a, const JournalEntry &b) { return a.path.size() > b.path.size(); });
}

// Frees, before anything is restored, what the transaction created: every
// temporary it may have left, its new files and its new directories.
// Restoring a file whose backup lies on another file system copies it
// through a new temporary, which needs an inode and room of its own; the
// partial temporary of the operation that failed may hold the very space or
// the last inode, and so may a new directory or file listed before the
// restored one.
//
// This pass goes from the last entry towards the first, as the rollback
// does, and stops quietly at the first entry it cannot read or undo: the
// rollback then undoes every entry again in its turn (undoing twice changes
// nothing) and reports what persists, so a bad entry still stops the
// rollback with only the entries behind it undone. A new directory that is
// not empty yet (its files may come before it in the list) is tried again
// once the pass is over, deepest first.
void free_created(const JsonDoc &doc, const std::vector<int> &indexes) {
  std::vector<JournalEntry> directories;
  try {
    QuietFailures quiet;
    for (int n = static_cast<int>(indexes.size()) - 1; n >= 0; n--) {
      JournalEntry e = journal_entry(doc, indexes[n]);
      if (!e.had_old && !e.directory) {
        undo(e, n);
        continue;
      }
      Place at(e.path);
      remove_temporary(at);
      if (e.had_old) continue;
      remove_created_directory(e, at);
      directories.push_back(std::move(e));
    }
  } catch (const Failure &) {
    // Reported, if it persists, when the rollback reaches that entry.
  }
  deepest_first(directories);
  try {
    QuietFailures quiet;
    for (const JournalEntry &e : directories) remove_created_directory(e, Place(e.path));
  } catch (const Failure &) {
    // As above.
  }
}

// Rolls back an active transaction: the entries from the last to the first,
// each checked just before it is undone, so that a bad entry stops the
// rollback with everything behind it undone. What the transaction created
// is freed first (free_created).
//
// After the entries, the directories the transaction created that are now
// empty are removed, deepest first: a directory's entry may come after the
// files below it, whose undoing then comes after the directory's.
void roll_back(const JsonDoc &doc, const std::vector<int> &indexes) {
  int count = static_cast<int>(indexes.size());
  undone = FlushBatch{};
  free_created(doc, indexes);
  std::vector<JournalEntry> created;
  for (int n = count - 1; n >= 0; n--) {
    JournalEntry e = journal_entry(doc, indexes[n]);
    undo(e, n);
    if (e.directory && !e.had_old) created.push_back(std::move(e));
  }
  deepest_first(created);
  for (const JournalEntry &e : created) remove_created_directory(e, Place(e.path));
  // A directory whose entries changed may itself have been removed since:
  // its removal is recorded in the directory above it.
  std::erase_if(undone.directories, [](const std::string &directory) {
    struct stat st;
    return lstat(directory.c_str(), &st) != 0 && errno == ENOENT;
  });
  undone.how = flush_method_for(undone.files.size() + undone.directories.size());
  undone.flush();
}

}  // namespace

void write_journal() {
  std::string journal = in_txn(journal_file);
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
  std::string marker = in_txn(active_marker);
  write_bytes(marker, "1", 1, 0600);
  sync_parent(marker);
}

std::unique_ptr<JsonDoc> parse_journal(const std::string &text) {
  // Full journals need more tokens than the default capacity; the file's size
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
  std::string marker = in_txn(active_marker);
  struct stat st;
  if (lstat(marker.c_str(), &st) == 0) {
    if (unlink(marker.c_str()) != 0) fail("unlink cleanup %s", marker.c_str());
    sync_parent(marker);
  }
  remove_tree(txn_dir_path);
  sync_parent(txn_dir_path);
}

void recover(bool known_uncommitted) {
  txn_dir_path = path(txn_dir);
  // What a failed transaction of this process resolved may have changed.
  beneath::forget_all();
  struct stat st;
  if (lstat(txn_dir_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("inspect transaction");
  }
  // A transaction path that is not a real directory (a link included, which is
  // never followed) holds no marker: it is discarded like unapplied staging.
  bool active = false;
  if (S_ISDIR(st.st_mode)) {
    struct stat marker;
    active = lstat(in_txn(active_marker).c_str(), &marker) == 0;
    if (!active && errno != ENOENT) fail("inspect journal marker");
  }
  if (!active) {
    remove_tree(txn_dir_path);
    fprintf(stderr, "Removed unapplied staging transaction\n");
    return;
  }
  std::string committed = sha_file(in_txn(new_db_file));
  std::string database = path(installed_db_path);
  // A transaction of this very process ends as it would have; one left by
  // another is recorded as finished by recovery.
  std::string outcome = transaction_started ? "" : history_recovered;
  if (!known_uncommitted && lstat(database.c_str(), &st) == 0 && sha_file(database) == committed) {
    record_history(outcome + history_committed);
    fprintf(stderr, "Committed transaction recovered\n");
  } else {
    std::string text = read_bytes(in_txn(journal_file), journal_limit);
    std::unique_ptr<JsonDoc> doc = parse_journal(text);
    roll_back(*doc, journal_entries(*doc));
    replace_by_link(in_txn(old_db_file), installed_db_path, 0600);
    record_history(outcome + history_rolled_back);
    fprintf(stderr, "Interrupted transaction rolled back\n");
  }
  remove_transaction();
}
