// The core that every repository command shares: reading the current
// generation and checking archives and indexes exactly as quarn will read
// them, making and signing the next index, and writing a generation so that
// no reader ever meets a part of one.
//
// A repository directory holds current.json (the unsigned pointer to the
// current generation), snapshots/N/index.json and index.sig (generation N,
// never rewritten) and packages/<sha256>.spkg (archives named by their
// digest). A new generation stores its missing archives first, then its
// snapshot, built as snapshots/N.tmp and renamed whole, and only then replaces
// current.json. Every command that writes holds an exclusive lock on the
// repository directory, so that a publication and a prune never interleave.
//
// A current snapshot damaged on disk does not block the repository for good:
// "publish" and "refresh" open it tolerating that. Its bytes are never signed
// again; the checks of id and key, and the entries a refresh renews, then come
// from the newest earlier generation that can still be read.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/fileio.h"
#include "keys.h"

// Every name of the tool lives in repo_tool, apart from quarn's own, which
// it links: two records of one name in one program would be a silent fault.
namespace repo_tool {

// One package entry of an index.
struct Entry {
  std::string name, version;
  std::string manifest;  // the manifest object's exact text
  std::string sha256;    // of the archive
  std::string url;       // "packages/<sha256>.spkg"
  uint64_t size = 0;     // of the archive
  std::string source;    // an archive given to this run: its absolute name
};

// One generation: its index as clients read it.
struct Generation {
  uint64_t number = 0;
  std::string id;
  int64_t created = 0, expires = 0;
  std::vector<Entry> entries;  // index order
  std::string index;           // the exact bytes of index.json
  std::string signature;       // the text of index.sig
};

// Whether `name` exists (a link counts, unfollowed); fails when it cannot be
// told.
bool exists(const std::string &name);

// The generation a pointer file (current.json) names, read as clients read
// it, and the text of a pointer to generation `number`.
uint64_t read_pointer(const std::string &file);
std::string pointer_text(uint64_t number);

// A decimal number of at most 19 digits: "invalid WHAT TEXT" otherwise.
uint64_t parse_number(const std::string &text, const char *what);
// A generation number clients can read (at most 2^63 - 1).
uint64_t parse_generation(const std::string &text);
// Seconds, or a number followed by s, m, h or d; from 1 second to 36500 days.
int64_t parse_duration(const std::string &text);
// The lifetime --expires gives a new index: 30 days when it is left out.
int64_t lifetime_of(const std::string &expires);

struct Generation;
// The line that says a generation was published.
void say_published(const Generation &g);

// Writes "quarn-repo: " + the message + a line end on standard error, as one
// write, and goes on: for what a command does in place of what was asked.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads and checks the archive `file` exactly as quarn checks it when it
// installs the package; its entry, with `source` set.
Entry read_archive(const std::string &file);

// The index text of a generation, members in the order clients expect.
std::string index_text(const std::string &id, uint64_t number, int64_t created, int64_t expires,
                       const std::vector<Entry> &entries);

// Reads an index with the checks quarn makes of a verified one (all but the
// signature, the clock and the pointer): format, repository id, numbers,
// and every entry's manifest and transport metadata, within the number of
// packages a client holds. The result has no signature.
Generation parse_index(const std::string &index);

// The signed generation `number` of repository `id` holding `entries`,
// created now and accepted for `lifetime` seconds. Refuses what clients
// would refuse: more packages than they hold, an index over their size
// limit, an archive size outside their bounds.
Generation make_generation(const std::string &id, uint64_t number, int64_t lifetime,
                           const std::vector<Entry> &entries, const SigningKey &key);

// Snapshots in a snapshots/ directory: the names that are generation numbers
// (canonical decimal), and the leftovers of an interrupted run ("N.tmp",
// "N.pruning").
bool generation_name(const std::string &name, uint64_t *number);
bool leftover_snapshot_name(const std::string &name);

// The names in a directory, sorted ("." and ".." left out); none when the
// directory does not exist.
std::vector<std::string> directory_names(const std::string &directory);

class Repository {
 public:
  enum class Access { read, write };
  // What to do when the snapshot current.json names cannot be read: refuse
  // with "generation N: REASON", or go on without it (see unreadable()).
  enum class Damage { refuse, tolerate };

  // Opens the repository directory `dir` (as given on the command line) and
  // reads its current generation, if it has one. For writing, the directory
  // is locked first; it need not exist yet (a first publication creates it).
  // A current.json that cannot be read is refused either way: without it the
  // next generation's number is unknown.
  Repository(const std::string &dir, Access access, Damage damage = Damage::refuse);

  const std::string &dir() const { return dir_; }
  const std::string &path() const { return path_; }
  // Whether current.json names a generation, read or not.
  bool has_current() const { return has_current_; }
  // The current generation; refused when none was ever published, and when
  // its snapshot cannot be read (with the message unreadable() gives).
  const Generation &current() const;
  // Why the current generation's snapshot cannot be read, as
  // "generation N: REASON"; empty when it was read or there is none.
  const std::string &unreadable() const { return unreadable_; }
  // The generation a new one builds on: the current one, or, when its
  // snapshot cannot be read, the newest earlier one whose snapshot can;
  // refused as current() is when there is neither.
  const Generation &latest_readable() const;

  // Reads snapshot `number` with the checks of parse_index and its signature
  // file's form.
  Generation read_snapshot(uint64_t number) const;
  // The generation numbers of the snapshots on disk, ascending.
  std::vector<uint64_t> snapshots() const;

  // The refusals of every command that publishes onto a current generation:
  // another repository id, a key other than the one that signed it (unless
  // the key is being rotated). They are checked against latest_readable(),
  // and not at all when no generation can be read.
  void check_id(const std::string &id) const;
  void check_key(const SigningKey &key, bool new_key) const;
  // The number of the next generation: `requested` when given (higher than
  // the current one), else the current one plus one (1 for a new
  // repository), whether the current snapshot can be read or not. Refuses a
  // number whose snapshot exists.
  uint64_t next_number(const std::string &requested) const;

  // Stores every archive of `added` that packages/ lacks, then the snapshot
  // of `next`, then points current.json at it. Only for a repository opened
  // for writing.
  void write(const Generation &next, const std::vector<Entry> &added);

  // The steps of write(): creating the directory and its folders, and
  // locking it when it was created; storing the snapshot of `next` (built
  // under a temporary name, flushed, renamed whole); replacing current.json
  // with a pointer to generation `number`.
  void prepare();
  void store_snapshot(const Generation &next);
  void point_to(uint64_t number);

  // write(), then say_published().
  void publish(const Generation &next, const std::vector<Entry> &added);

 private:
  void lock();

  std::string dir_, path_;
  Access access_;
  Fd lock_;
  bool has_current_ = false;
  Generation current_;      // only its number when the snapshot is unreadable
  std::string unreadable_;  // why the current snapshot cannot be read
  bool has_earlier_ = false;
  Generation earlier_;  // the newest earlier readable one, when it is not

  // What latest_readable() gives, or null when there is nothing.
  const Generation *readable() const;
};

}  // namespace repo_tool
