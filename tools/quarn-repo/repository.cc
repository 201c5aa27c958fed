/*
 * Reads, checks, builds and stores the generations of a repository directory. Opening a Repository
 * locks it when it is to be written and loads the current generation; read_archive turns archives
 * into entries, and make_generation renders an index, reads it back through parse_index and signs
 * it. write() then stores the archives, the snapshot and the pointer in that order, so that the
 * pointer names only what is already in place. Refusals go through fail, and reading() catches
 * them to put the generation or file concerned in front.
 */
#include "repository.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "archive/spkg.h"
#include "base/escape.h"
#include "base/fail.h"
#include "base/filenames.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/sha.h"
#include "files.h"
#include "pkg/manifest.h"
#include "repo/index_sync.h"
#include "txn/fileops.h"

namespace repo_tool {

namespace {

using ull = unsigned long long;

// Runs `read`; a failure in it is reported as "<what>: <its message>".
template <typename Read>
auto reading(const std::string &what, Read &&read) {
  try {
    QuietFailures quiet;
    return read();
  } catch (const Failure &) {
    // The scope of `quiet` has ended by now, so the failure raised next is outside it. A wrong
    // format in generation 5 comes out as "generation 5: wrong index format/repository".
    std::string reason = last_failure;
    fail("%s: %s", what.c_str(), reason.c_str());
  }
}

// The client's table of available packages, used to check entries exactly as
// a client records them, and emptied again however the check ends.
class AvailableTable {
 public:
  // The table is global, so it is cleared before use as well: entries left in it would be taken
  // for part of the index about to be read. Copies are ruled out because the end of one would
  // empty the table under the other.
  AvailableTable() { clear_available(); }
  AvailableTable(const AvailableTable &) = delete;
  AvailableTable &operator=(const AvailableTable &) = delete;
  ~AvailableTable() { clear_available(); }
};

std::string decimal(uint64_t n) { return std::to_string(n); }

}  // namespace

bool exists(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absence. If a permission error did too, a published repository could
  // pass for a new one and start again at generation 1.
  if (errno != ENOENT) fail("inspect %s: %s", name.c_str(), strerror(errno));
  return false;
}

uint64_t read_pointer(const std::string &file) {
  std::string text = read_bytes(file, pointer_limit);
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  object_fields(*doc, 0, "|format||generation|");
  if (jnum(*doc, 0, "format") != 1) fail("unsupported current format");
  return static_cast<uint64_t>(jnum(*doc, 0, "generation"));
}

std::string pointer_text(uint64_t number) {
  return "{\"format\":1,\"generation\":" + decimal(number) + "}\n";
}

uint64_t parse_number(const std::string &text, const char *what) {
  // Nineteen digits fit in 64 unsigned bits (9999999999999999999 is below 2^64), so strtoull
  // cannot overflow. Signs and spaces, which it would accept, are refused here; leading zeros are
  // not, so 007 gives 7.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    fail("invalid %s %s", what, text.c_str());
  return strtoull(text.c_str(), nullptr, 10);
}

uint64_t parse_generation(const std::string &text) {
  // Nineteen digits can still be too many for a signed number: 9223372036854775808 passes here and
  // is refused by the next check.
  uint64_t number = parse_number(text, "generation");
  // Clients read every number of an index as a signed 64-bit integer.
  if (number > static_cast<uint64_t>(INT64_MAX)) fail("invalid generation %s", text.c_str());
  return number;
}

int64_t lifetime_of(const std::string &expires) {
  return parse_duration(expires.empty() ? "30d" : expires);
}

int64_t parse_duration(const std::string &text) {
  if (text.empty()) fail("invalid duration");
  char unit = text.back();
  int64_t scale = 1;
  // Without a unit letter the whole text is a count of seconds: 90 gives 90, 2h gives 7200. A unit
  // alone leaves no digits, which parse_number refuses.
  std::string digits = text;
  if (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd') {
    scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
    digits.pop_back();
  }
  uint64_t n = parse_number(digits, "duration");
  // Dividing the limit instead of multiplying n keeps the check itself from overflowing. For d the
  // limit is 36500 and for h 876000, so the product below fits easily.
  if (n == 0 || n > 36500ull * 86400 / static_cast<uint64_t>(scale)) fail("invalid duration %s", text.c_str());
  return static_cast<int64_t>(n) * scale;
}

Entry read_archive(const std::string &file) {
  std::string name = absolute(file);
  struct stat st;
  // Catches an oversized regular file before it is read, with a message that gives both sizes. If
  // stat fails or the file is of another kind, read_bytes decides, under the same limit.
  if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > archive_max)
    fail("%s is %llu bytes; clients accept archives of at most %llu bytes", file.c_str(),
         static_cast<ull>(st.st_size), static_cast<ull>(archive_max));
  std::string data = read_bytes(name, archive_max);
  if (data.size() < archive_min || data.size() % 512 != 0)
    fail("%s is not a package archive", file.c_str());
  // The first tar header fills 512 bytes, with the name in its first 100 and the size as 12 octal
  // characters at offset 124. strncmp compares the closing null too, so manifest.jsonx does not
  // pass. The bound on size keeps the manifest inside the data: in 2048 bytes it may take up at
  // most 1536.
  uint64_t size = octal(data.data() + 124, 12);
  if (strncmp(data.data(), "manifest.json", 100) != 0 || size > data.size() - 512)
    fail("%s does not begin with its manifest", file.c_str());
  Entry e;
  e.manifest.assign(data.data() + 512, size);
  std::unique_ptr<JsonDoc> doc = parse_json(e.manifest);
  std::unique_ptr<Package> p = parse_package(*doc, 0);
  p->size = data.size();
  // The checks run on the very bytes that were hashed; what they stage is
  // thrown away at once, so it is never flushed.
  char staging[] = "/tmp/quarn-repo-XXXXXX";
  if (!mkdtemp(staging)) fail("mkdtemp: %s", strerror(errno));
  // Tracked as soon as it exists and forgotten only after it is removed, so that the directory
  // stays registered while extraction can fail.
  track(staging);
  extract_archive(*p, data.data(), data.size(), std::string(staging) + "/stage", false);
  remove_tree(staging);
  forget(staging);
  e.name = p->name;
  e.version = p->version;
  e.sha256 = sha_bytes(data.data(), data.size());
  // The digest fixes the place in packages/, and write() uses this URL as a path below the
  // repository directory. `source` is kept for the copy that write() makes later.
  e.url = std::string(packages_dir) + "/" + e.sha256 + archive_suffix;
  e.size = data.size();
  e.source = name;
  return e;
}

// Strings go in without escaping and each manifest as its exact text. make_generation therefore
// reads the result back, and parse_index refuses an id that valid_name does not accept.
std::string index_text(const std::string &id, uint64_t number, int64_t created, int64_t expires,
                       const std::vector<Entry> &entries) {
  std::string index = "{\"format\":1,\"repo\":\"" + id + "\",\"generation\":" + decimal(number) +
                      ",\"created\":" + std::to_string(created) + ",\"expires\":" +
                      std::to_string(expires) + ",\"packages\":[";
  for (size_t k = 0; k < entries.size(); k++) {
    const Entry &e = entries[k];
    index += (k ? "," : "") + std::string("{\"manifest\":") + e.manifest + ",\"sha256\":\"" + e.sha256 +
             "\",\"size\":" + decimal(e.size) + ",\"url\":\"" + e.url + "\"}";
  }
  return index + "]}";
}

Generation parse_index(const std::string &index) {
  if (index.size() > index_limit) fail("index larger than %llu bytes", static_cast<ull>(index_limit));
  std::unique_ptr<JsonDoc> doc = parse_json(index, json_tokens_for(index.size()));
  object_fields(*doc, 0, "|format||repo||generation||created||expires||packages|");
  Generation g;
  g.id = jstr(*doc, 0, "repo", 64);
  if (jnum(*doc, 0, "format") != 1 || !valid_name(g.id)) fail("wrong index format/repository");
  g.number = static_cast<uint64_t>(jnum(*doc, 0, "generation"));
  g.created = jnum(*doc, 0, "created");
  g.expires = jnum(*doc, 0, "expires");
  // Equal times are refused as well; the shortest lifetime parse_duration gives, 1 second, just
  // passes.
  if (g.expires <= g.created) fail("index expires before it is created");
  // read_entries fills the global table that the loop copies from, so `table` is declared before
  // that call and lives until the function returns, also when an entry is refused.
  AvailableTable table;
  read_entries(*doc, 0);
  for (int k = 0; k < navailable; k++) {
    const Package &p = *available[k];
    Entry e;
    e.name = p.name;
    e.version = p.version;
    e.manifest = p.manifest;
    e.sha256 = p.sha256;
    e.url = p.url;
    e.size = p.size;
    g.entries.push_back(std::move(e));
  }
  // The bytes are kept as read because the signature covers exactly them; check_key verifies
  // against this text and not a rendering of the entries.
  g.index = index;
  return g;
}

Generation make_generation(const std::string &id, uint64_t number, int64_t lifetime,
                           const std::vector<Entry> &entries, const SigningKey &key) {
  if (entries.size() > static_cast<size_t>(available_capacity))
    fail("generation %llu would hold %zu packages; clients accept at most %d",
         static_cast<ull>(number), entries.size(), available_capacity);
  for (const Entry &e : entries)
    if (e.size < archive_min || e.size > archive_max)
      fail("archive of %s %s is %llu bytes; clients accept %llu to %llu bytes", e.name.c_str(),
           e.version.c_str(), static_cast<ull>(e.size), static_cast<ull>(archive_min),
           static_cast<ull>(archive_max));
  // The clock is read once, so that expires minus created is exactly the lifetime.
  int64_t now = static_cast<int64_t>(time(nullptr));
  std::string index = index_text(id, number, now, now + lifetime, entries);
  if (index.size() > index_limit)
    fail("index of generation %llu would be %zu bytes; clients accept at most %llu",
         static_cast<ull>(number), index.size(), static_cast<ull>(index_limit));
  // What clients will read: checked with their own code before anything is
  // written, so that a refusal leaves the repository as it was.
  Generation g = reading("generation " + decimal(number), [&] { return parse_index(index); });
  g.signature = sign(key, index);
  if (!signed_by(index, g.signature, key.pub)) fail("the new index signature does not verify");
  // The result comes from parse_index, so its entries have no `source`. That is why write() is
  // given the archives to store separately.
  return g;
}

// Each number has one accepted spelling: 0 and 7 are generations, 07 is not. It is the one
// decimal() writes, so read_snapshot finds a listed snapshot again from its number alone.
bool generation_name(const std::string &name, uint64_t *number) {
  if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string::npos ||
      (name[0] == '0' && name.size() > 1))
    return false;
  *number = strtoull(name.c_str(), nullptr, 10);
  return true;
}

// 12.tmp and 12.pruning match; 012.tmp does not, nor does a bare .tmp, whose number part is empty.
bool leftover_snapshot_name(const std::string &name) {
  uint64_t number;
  for (const char *suffix : {".tmp", ".pruning"})
    if (name.ends_with(suffix) && generation_name(name.substr(0, name.size() - strlen(suffix)), &number))
      return true;
  return false;
}

std::vector<std::string> directory_names(const std::string &directory) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(directory.c_str()), closedir);
  if (!listing) {
    if (errno == ENOENT) return names;
    fail("read %s: %s", directory.c_str(), strerror(errno));
  }
  while (dirent *e = readdir(listing.get()))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

Repository::Repository(const std::string &dir, Access access, Damage damage)
    : dir_(dir), path_(absolute(dir)), access_(access) {
  // Locked before the pointer is read, so that no other run holding to the lock can publish
  // between this read and write(). A directory that does not exist yet is locked in prepare().
  if (access == Access::write && exists(path_)) lock();
  std::string pointer = path_ + "/" + pointer_name;
  if (!exists(pointer)) return;
  uint64_t number = reading(pointer_name, [&] { return read_pointer(pointer); });
  // Set before the snapshot is read: the number is known from here on, even if the snapshot turns
  // out to be damaged.
  has_current_ = true;
  if (damage == Damage::refuse) {
    current_ = read_snapshot(number);
    return;
  }
  unreadable_ = failure_of([&] { current_ = read_snapshot(number); });
  if (unreadable_.empty()) return;
  current_ = Generation();
  // next_number still counts from the damaged generation: if 5 cannot be read and 4 stands in for
  // it, the next one is 6.
  current_.number = number;
  // The newest earlier snapshot that can be read stands in for the current
  // one; older ones are read only while the newer ones cannot be.
  std::vector<uint64_t> earlier;
  failure_of([&] { earlier = snapshots(); });
  // k is tested before it is decremented, so the body sees the last index down to 0. With the
  // pointer at 5 and snapshots 3, 4, 5 and 6, it passes over 6 and 5, tries 4, and tries 3 only if
  // 4 fails.
  for (size_t k = earlier.size(); k-- > 0 && !has_earlier_;)
    if (earlier[k] < number)
      has_earlier_ = failure_of([&] { earlier_ = read_snapshot(earlier[k]); }).empty();
}

// flock ties the lock to the open directory, so it is held as long as lock_ keeps the descriptor
// open. LOCK_NB makes a second run fail at once instead of waiting.
void Repository::lock() {
  lock_ = Fd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock_.valid()) fail("open %s: %s", dir_.c_str(), strerror(errno));
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) fail("repository %s is in use by another quarn-repo", dir_.c_str());
    fail("lock %s: %s", dir_.c_str(), strerror(errno));
  }
}

const Generation &Repository::current() const {
  if (!has_current_) fail("repository %s has no published generation", dir_.c_str());
  if (!unreadable_.empty()) fail("%s", unreadable_.c_str());
  return current_;
}

const Generation *Repository::readable() const {
  if (!has_current_) return nullptr;
  if (unreadable_.empty()) return &current_;
  return has_earlier_ ? &earlier_ : nullptr;
}

const Generation &Repository::latest_readable() const {
  const Generation *g = readable();
  // When nothing is readable, current() is called for its refusal: either there is no generation
  // or unreadable_ is set, so it cannot return.
  return g ? *g : current();
}

Generation Repository::read_snapshot(uint64_t number) const {
  std::string snapshot = path_ + "/" + snapshots_dir + "/" + decimal(number);
  return reading("generation " + decimal(number), [&] {
    std::string index = read_bytes(snapshot + "/" + index_name, index_limit);
    std::string signature = read_bytes(snapshot + "/" + signature_name, signature_limit);
    // 64 bytes make 128 hex characters. Only the length is checked here; whether the signature
    // fits a key is left to check_key.
    if (signature.size() != 128) fail("signature must be 64 bytes in hex");
    Generation g = parse_index(index);
    // Refuses a snapshot stored under another number, such as a copy of generation 4 in
    // snapshots/5.
    if (g.number != number) fail("snapshot generation does not match pointer");
    g.signature = signature;
    return g;
  });
}

std::vector<uint64_t> Repository::snapshots() const {
  std::vector<uint64_t> numbers;
  for (const std::string &name : directory_names(path_ + "/" + snapshots_dir)) {
    uint64_t number;
    if (generation_name(name, &number)) numbers.push_back(number);
  }
  // The names come sorted as text, where 10 stands before 9. The constructor walks this list
  // backwards to find the newest, so it has to be in numeric order.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void Repository::check_id(const std::string &id) const {
  const Generation *g = readable();
  if (g && g->id != id)
    fail("repository %s was published with id %s, not %s", dir_.c_str(), g->id.c_str(), id.c_str());
}

void Repository::check_key(const SigningKey &key, bool new_key) const {
  const Generation *g = readable();
  if (!g || new_key || signed_by(g->index, g->signature, key.pub)) return;
  // Comparing addresses tells the current generation from the earlier one standing in for it, so
  // that the message names the one whose signature was checked.
  if (g == &current_)
    fail("current generation is signed with another key; pass --new-key to rotate keys");
  fail("generation %llu is signed with another key; pass --new-key to rotate keys",
       static_cast<ull>(g->number));
}

uint64_t Repository::next_number(const std::string &requested) const {
  uint64_t number = has_current_ ? current_.number + 1 : 1;
  if (!requested.empty()) {
    number = parse_generation(requested);
    // Gaps are allowed: after 5, a request for 9 is accepted, and one for 5 or less is refused.
    if (has_current_ && number <= current_.number)
      fail("generation %llu is not higher than the current generation %llu", static_cast<ull>(number),
           static_cast<ull>(current_.number));
  }
  // A run stopped between storing its snapshot and moving the pointer leaves a snapshot above the
  // current number. With the pointer at 5 and snapshots/6 present, the default 6 is refused, while
  // a requested 7 passes.
  if (exists(path_ + "/" + snapshots_dir + "/" + decimal(number)))
    fail("generation %llu already exists; published generations are never rewritten",
         static_cast<ull>(number));
  return number;
}

void say_published(const Generation &g) {
  printf("Published generation %llu of %s with %zu packages\n",
         static_cast<unsigned long long>(g.number), g.id.c_str(), g.entries.size());
}

void warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = formatted(format, args);
  va_end(args);
  std::string line = std::string(program_name) + ": " + visible(message, stderr) + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
}

void Repository::publish(const Generation &next, const std::vector<Entry> &added) {
  write(next, added);
  say_published(next);
}

void Repository::prepare() {
  if (access_ != Access::write) fail("repository %s is open for reading only", dir_.c_str());
  // Creates the repository directory too when it is missing, which lock() needs in order to open
  // it.
  mkdirs(path_ + "/" + packages_dir);
  mkdirs(path_ + "/" + snapshots_dir);
  if (!lock_.valid()) {
    // A first publication created the directory: lock it now, and make sure
    // no other run published meanwhile.
    lock();
    if (exists(path_ + "/" + pointer_name))
      fail("repository %s was published by another run meanwhile", dir_.c_str());
  }
}

void Repository::write(const Generation &next, const std::vector<Entry> &added) {
  prepare();
  for (const Entry &e : added) {
    std::string stored = path_ + "/" + e.url;
    // The name is the archive's digest, so a file already there is taken to be this same archive,
    // from an earlier generation or a run that stopped later on.
    if (exists(stored)) continue;
    std::string temporary = stored + ".tmp";
    // Clears a partial copy an interrupted run may have left. The result is ignored because
    // usually there is none.
    unlink(temporary.c_str());
    track(temporary);
    copy_file(e.source, temporary, 0644, true);
    // The copy must be the archive that was checked.
    if (sha_file(temporary) != e.sha256) fail("%s changed while it was published", e.source.c_str());
    // Both names are in packages/, so the rename puts the finished copy in place in one step and
    // the final name never shows part of an archive.
    if (rename(temporary.c_str(), stored.c_str()) != 0)
      fail("rename %s: %s", stored.c_str(), strerror(errno));
    forget(temporary);
    sync_parent(stored);
  }
  store_snapshot(next);
  point_to(next.number);
}

void Repository::store_snapshot(const Generation &next) {
  // The snapshot is built under a temporary name and renamed into place
  // whole; only then does the pointer name it.
  std::string snapshot = path_ + "/" + snapshots_dir + "/" + decimal(next.number);
  std::string building = snapshot + ".tmp";
  // Without this, files left by an interrupted run would end up in the new snapshot.
  remove_tree(building);
  track(building);
  mkdirs(building);
  write_bytes(building + "/" + index_name, next.index.data(), next.index.size(), 0644);
  write_bytes(building + "/" + signature_name, next.signature.data(), next.signature.size(), 0644);
  // Syncs the directory that holds both files before it gets its final name; the call after the
  // rename does the same for snapshots/.
  sync_parent(building + "/" + index_name);
  // rename does not replace a directory that has files in it, so an existing snapshot of this
  // number makes this fail and stays as it was.
  if (rename(building.c_str(), snapshot.c_str()) != 0)
    fail("rename %s: %s", snapshot.c_str(), strerror(errno));
  forget(building);
  sync_parent(snapshot);
}

// The last step of write(). Until it is done clients are still directed to the previous
// generation, so a run that stops earlier changes nothing for them.
void Repository::point_to(uint64_t number) {
  publish_file(path_ + "/" + pointer_name, pointer_text(number), 0644);
}

}  // namespace repo_tool
