#include "repo/index_sync.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/json_pieces.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/sha.h"
#include "repo/ed25519.h"
#include "repo/fetch.h"
#include "repo/repo_config.h"
#include "repo/snapshot_cache.h"

Package *available[available_capacity];
int navailable = 0;

namespace {

constexpr const char *rollback_message = "repository generation rollback";

// The line that says why this thread's last rollback refusal happened. An
// update tries its sources with their failures quiet and prints only the
// last one's, so the line is kept for that moment.
thread_local std::string rollback_reason;

// Refuses a generation older than the oldest acceptable one: the recorded
// generation, or the configured minimum when `minimum`.
[[noreturn]] void fail_rollback(const Repository &r, uint64_t offered, uint64_t oldest,
                                bool minimum) {
  rollback_reason = "Repository " + r.id + " offers generation " + std::to_string(offered) +
                    (minimum ? " but its min_generation is " : " but generation ") +
                    std::to_string(oldest) + (minimum ? "" : " is recorded") +
                    "; a cache or mirror may be serving an old current.json";
  explain("%s", rollback_reason.c_str());
  fail("%s", rollback_message);
}

// Prints the reason of a rollback refusal that an update reports now.
void explain_rollback(const std::string &failure) {
  if (failure == rollback_message) explain("%s", rollback_reason.c_str());
}

// Local layout and bounds of repository data.
constexpr uint64_t state_limit = 64;
constexpr uint64_t key_limit = 256;

bool exists(const std::string &file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0 || errno != ENOENT;
}

void remove_file(const std::string &file) {
  unlink(file.c_str());
}

std::string decimal(uint64_t n) {
  return std::to_string(n);
}

// The recorded generation, or false without a state file.
bool read_state(const std::string &file, uint64_t *generation) {
  if (!exists(file)) return false;
  std::string text = read_bytes(file, state_limit);
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10)
      fail("invalid repository generation state");
    value = value * 10 + digit;
  }
  *generation = value;
  return true;
}

// Downloads the pointer from the source address into `download` and returns
// its generation.
uint64_t fetch_pointer(const std::string &source, const std::string &download) {
  remove_file(download);
  fetch(source + "/" + pointer_name, download, pointer_limit);
  std::string text = read_bytes(download, pointer_limit);
  std::unique_ptr<JsonDoc> doc = parse_json(text);
  object_fields(*doc, 0, "|format||generation|");
  if (jnum(*doc, 0, "format") != 1) fail("unsupported current format");
  uint64_t generation = static_cast<uint64_t>(jnum(*doc, 0, "generation"));
  remove_file(download);
  return generation;
}

// The text of the repository's public key file, without its line end.
std::string read_key(const Repository &r) {
  std::string key_file = join_path(path_capacity, path(keys_dir), r.key + key_suffix);
  std::string key = read_bytes(key_file, key_limit);
  while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
  return key;
}

// Decodes the key and the signature text; false when either does not decode.
bool decode_check(const std::string &key, const std::string &sig, unsigned char public_key[32],
                  unsigned char signature[64]) {
  return unhex(key, public_key, 32) == 0 && unhex(sig, signature, 64) == 0;
}

void verify_signature(const Repository &r, const std::string &key, std::string_view index,
                      const std::string &sig) {
  unsigned char public_key[32], signature[64];
  if (!decode_check(key, sig, public_key, signature) ||
      ed25519_verify(reinterpret_cast<const unsigned char *>(index.data()), index.size(), signature,
                     sizeof signature, public_key) != 0)
    fail("invalid Ed25519 signature for %s", r.id.c_str());
}

// Reads a downloaded or cached index and its signature and verifies the one
// with the other. When the signature and the key are usable, they are read
// first and the index's digest is taken while the index is read; otherwise
// the files are read, and refused, one after the other.
void read_verified(const Repository &r, const std::string &key, const std::string &index_file,
                   const std::string &sig_file, std::shared_ptr<const LargeText> *index_text,
                   std::string *sig) {
  std::unique_ptr<Ed25519Verifier> verifier;
  try {
    QuietFailures quiet;
    *sig = read_bytes(sig_file, signature_limit);
    unsigned char public_key[32], signature[64];
    if (sig->size() == 128 && decode_check(key, *sig, public_key, signature))
      verifier = std::make_unique<Ed25519Verifier>(signature, sizeof signature, public_key);
  } catch (const Failure &) {
    // Read again below, in order, where the failure is reported.
  }
  if (!verifier) {
    *index_text = read_large(index_file, index_limit);
    *sig = read_bytes(sig_file, signature_limit);
    if (sig->size() != 128) fail("signature must be 64 bytes in hex");
    verify_signature(r, key, (*index_text)->view(), *sig);
    return;
  }
  *index_text = read_large(index_file, index_limit, [&](const char *data, size_t size) {
    verifier->update(reinterpret_cast<const unsigned char *>(data), size);
  });
  if (verifier->finish() != 0) fail("invalid Ed25519 signature for %s", r.id.c_str());
}

// A format 2 entry: the manifest's fields but its files, and what pins the
// manifest and says what it holds.
std::unique_ptr<Package> read_entry2(const JsonDoc &doc, int e, int *transport) {
  static constexpr std::string_view keys[] = {
      "name",           "version",         "description",   "kind",   "arch",
      "abi",            "depends",         "conflicts",     "sha256", "size",
      "url",            "manifest_sha256", "manifest_size", "nfiles", "installed_size"};
  int at[std::size(keys)];
  object_members(doc, e, keys, at);
  std::unique_ptr<Package> p;
  try {
    p = std::make_unique<Package>();
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  read_package_fields(doc, at, p.get());
  std::copy(at + package_field_count, at + package_field_count + 3, transport);
  p->manifest_sha256 = jstr_value(doc, at[11], "manifest_sha256", 65);
  int64_t manifest_size = jnum_value(doc, at[12], "manifest_size");
  int64_t files = jnum_value(doc, at[13], "nfiles");
  int64_t installed_size = jnum_value(doc, at[14], "installed_size");
  if (files > package_file_limit) fail("too many package files");
  if (!is_digest_text(p->manifest_sha256) || manifest_size < 1 ||
      static_cast<uint64_t>(manifest_size) > manifest_size_limit ||
      installed_size > files * package_file_size_limit)
    fail("invalid package manifest metadata");
  p->manifest_size = static_cast<uint64_t>(manifest_size);
  p->listed_files = static_cast<int>(files);
  p->installed_size = static_cast<uint64_t>(installed_size);
  return p;
}

// One entry of an index of `format`: its package and how its archive is
// fetched.
std::unique_ptr<Package> read_entry(const JsonDoc &doc, int e, int index, int format) {
  std::unique_ptr<Package> p;
  int at[3];  // sha256, size, url
  if (format == 2) {
    p = read_entry2(doc, e, at);
  } else {
    static constexpr std::string_view keys[] = {"manifest", "sha256", "size", "url"};
    int members[4];
    object_members(doc, e, keys, members);
    p = parse_package(doc, members[0]);
    std::copy(members + 1, members + 4, at);
  }
  p->repository = index;
  p->source = repos[index].id;
  p->sha256 = jstr_value(doc, at[0], "sha256", 65);
  p->url = jstr_value(doc, at[2], "url", 128);
  p->size = static_cast<uint64_t>(jnum_value(doc, at[1], "size"));
  if (!is_digest_text(p->sha256) ||
      p->url != std::string(packages_dir) + "/" + p->sha256 + archive_suffix ||
      p->size < archive_min || p->size > archive_max)
    fail("invalid package transport metadata");
  return p;
}

// Takes the entries read, in index order; `failures` holds what reading each
// one refused. The entry that finds the table full has been read too: its
// own refusal comes first.
void keep_entries(std::vector<std::unique_ptr<Package>> &read,
                  const std::vector<std::string> &failures, int index) {
  std::unordered_set<std::string> versions;
  for (int k = 0; k < navailable; k++)
    if (available[k]->repository == index)
      versions.insert(available[k]->name + '\0' + available[k]->version);
  for (size_t i = 0; i < read.size(); i++) {
    if (!failures[i].empty()) fail("%s", failures[i].c_str());
    std::unique_ptr<Package> &p = read[i];
    if (navailable == available_capacity) fail("too many available packages");
    if (!versions.insert(p->name + '\0' + p->version).second) fail("duplicate package version");
    available[navailable++] = p.release();
  }
}

// How many entries of an index are read: one more than the table has room for.
size_t entries_to_read(size_t count) {
  return std::min(count, static_cast<size_t>(available_capacity - navailable) + 1);
}

}  // namespace

void read_entries(const JsonDoc &doc, int index) {
  int packages = json_get(doc, 0, "packages");
  if (packages < 0 || doc.tokens[packages].kind != JSON_ARRAY) fail("invalid package index");
  // The entries are read side by side; what they say is checked, and the
  // first refusal reported, in index order.
  std::vector<int> entries;
  for (int e = packages + 1; e < doc.tokens[packages].next; e = doc.tokens[e].next)
    entries.push_back(e);
  entries.resize(entries_to_read(entries.size()));
  std::vector<std::unique_ptr<Package>> read(entries.size());
  std::vector<std::string> failures = parallel_checks(
      entries.size(),
      [&](size_t i) { read[i] = read_entry(doc, entries[i], index, repos[index].index_format); });
  keep_entries(read, failures, index);
}

namespace {

// An index taken apart at its entries, each parsed and read on its own, side
// by side. The outer document is checked by the caller before the entries
// are kept, as for an index parsed whole.
struct IndexInPieces {
  JsonPieces pieces;
  std::vector<std::unique_ptr<Package>> read;
  std::vector<std::string> failures;

  // False when the text is not split or an entry is not valid JSON: the whole
  // document then says what is wrong.
  bool read_all(const std::shared_ptr<const LargeText> &text, int index) {
    if (!split_json_array(text->view(), "packages", &pieces)) return false;
    const std::vector<std::string_view> &elements = pieces.elements;
    size_t wanted = entries_to_read(elements.size());
    read.resize(wanted);
    std::vector<char> parsed(elements.size());
    failures = parallel_checks(elements.size(), [&](size_t i) {
      std::unique_ptr<JsonDoc> doc = parse_json_owned(elements[i], text, JsonPieces::element_depth);
      parsed[i] = 1;
      if (i < wanted) read[i] = read_entry(*doc, 0, index, repos[index].index_format);
    });
    for (char ok : parsed)
      if (!ok) return false;
    failures.resize(wanted);
    return true;
  }

  // The split found the packages array, so the outline holds it, emptied.
  void keep(int index) { keep_entries(read, failures, index); }
};

// Puts bytes in place under a temporary name and renames them over `file`:
// an interruption leaves the old file or the new one, never a part. The
// caller flushes the directory.
void store(const std::string &file, std::string_view bytes) {
  std::string temporary = file + ".new";
  if (temporary.size() > path_capacity - 1) fail("path too long");
  remove_file(temporary);
  write_bytes(temporary, bytes.data(), bytes.size(), 0600);
  if (rename(temporary.c_str(), file.c_str()) != 0) fail("rename metadata: %s", strerror(errno));
}

// Whether a cached index is one this system stored whole: its generation
// has been recorded, or its own signature is there and verifies it. Anything
// else is what an interrupted update left, to be replaced, not a snapshot
// the repository changed.
bool stored_whole(const Repository &r, const std::string &key, bool has_state, uint64_t recorded,
                  const std::string &index_file, const std::string &sig_file) {
  if (has_state && recorded >= r.generation) return true;
  try {
    QuietFailures quiet;
    std::string sig = read_bytes(sig_file, signature_limit);
    if (sig.size() != 128) return false;
    verify_signature(r, key, read_bytes(index_file, index_limit), sig);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// Where generation N of the repository is cached, in the files of its index
// format.
struct SnapshotFiles {
  std::string index, sig;
  SnapshotFiles(const Repository &r, const std::string &cache, uint64_t generation) {
    std::string snapshot = join_path(path_capacity, cache, decimal(generation));
    index = join_path(path_capacity, snapshot, r.index_format == 2 ? index2_name : index_name);
    sig = join_path(path_capacity, snapshot,
                    r.index_format == 2 ? signature2_name : signature_name);
  }
};

// Whether the verified index must be written to the cache: false when the
// cached one holds the same bytes. Fails when a generation this system
// stored whole would change; sets *local before a failure to read the
// cached index, which no other copy can cure.
bool index_to_store(const Repository &r, const std::string &key, const std::string &cache,
                    bool has_state, uint64_t recorded, std::string_view index, bool *local) {
  SnapshotFiles cached(r, cache, r.generation);
  if (!exists(cached.index)) return true;
  *local = true;
  std::string digest = sha_file(cached.index);
  *local = false;
  if (digest == sha_bytes(index.data(), index.size())) return false;
  if (stored_whole(r, key, has_state, recorded, cached.index, cached.sig))
    fail("immutable snapshot changed");
  return true;
}

// Stores a verified snapshot in the cache, then records its generation.
void commit_snapshot(const Repository &r, const std::string &cache, const std::string &state,
                     bool write_index, std::string_view index, const std::string &sig) {
  SnapshotFiles cached(r, cache, r.generation);
  make_durable_directories(join_path(path_capacity, cache, decimal(r.generation)));
  if (write_index) store(cached.index, index);
  store(cached.sig, sig);
  sync_parent(cached.index);

  store(state, decimal(r.generation));
  sync_parent(state);
  remove_file(join_path(path_capacity, cache, index_download));
  remove_file(join_path(path_capacity, cache, signature_download));
  fprintf(stderr, "Repository %s: generation %llu verified\n", r.id.c_str(),
          static_cast<unsigned long long>(r.generation));
  // The cache keeps a few generations, not every one ever verified. Only a
  // cache, so a removal that fails is tried again by the next update.
  failure_of([&] { prune_snapshots(cache, r.generation); });
}

struct DecompressorFree {
  void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

std::unique_ptr<ZSTD_DCtx, DecompressorFree> decompressor() {
  std::unique_ptr<ZSTD_DCtx, DecompressorFree> context(ZSTD_createDCtx());
  if (!context) fail("out of memory");
  return context;
}

[[noreturn]] void fail_oversized(const std::string &file) {
  fail("invalid or oversized file %s", file.c_str());
}

// The length of what `compressed` decompresses to, counted piece by piece
// without keeping it: fails as soon as it passes index_limit. The window is
// bounded by the limit too, as no valid index needs a larger one.
uint64_t decompressed_length(std::string_view compressed, const std::string &file) {
  auto context = decompressor();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, 26)))
    fail("invalid compressed index");
  std::vector<char> piece(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  uint64_t length = 0;
  size_t pending = 1;
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer out{piece.data(), piece.size(), 0};
    size_t before = in.pos;
    pending = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(pending)) fail("invalid compressed index");
    length += out.pos;
    if (length > index_limit) fail_oversized(file);
    // Input used up while the frame is unfinished: the file is cut short.
    if (in.pos == in.size && pending != 0 && out.pos < out.size && in.pos == before)
      fail("invalid compressed index");
  }
  return length;
}

// The length the frames of `compressed` declare, in total; unknown when one
// does not say; index_limit + 1 as soon as it passes the limit, so the sum
// never overflows.
unsigned long long declared_length(std::string_view compressed) {
  unsigned long long total = 0;
  while (!compressed.empty()) {
    unsigned long long length = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    size_t frame = ZSTD_findFrameCompressedSize(compressed.data(), compressed.size());
    if (length == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame)) fail("invalid compressed index");
    if (length == ZSTD_CONTENTSIZE_UNKNOWN) return ZSTD_CONTENTSIZE_UNKNOWN;
    if (length > index_limit || total + length > index_limit) return index_limit + 1;
    total += length;
    compressed.remove_prefix(frame);
  }
  return total;
}

// The JSON text of a verified compressed index, at most index_limit bytes
// (one more fails as an oversized index). The memory taken is the text's
// own: the length is known, from the frames' headers or a counting pass,
// before anything is kept.
std::shared_ptr<const LargeText> decompress_index(std::string_view compressed,
                                                  const std::string &file) {
  unsigned long long declared = declared_length(compressed);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > index_limit) fail_oversized(file);
  uint64_t length = declared == ZSTD_CONTENTSIZE_UNKNOWN
                        ? decompressed_length(compressed, file)
                        : static_cast<uint64_t>(declared);
  std::shared_ptr<LargeText> text;
  try {
    text = std::make_shared<LargeText>(static_cast<size_t>(length));
  } catch (const std::bad_alloc &) {
    fail("out of memory");
  }
  auto context = decompressor();
  size_t made = ZSTD_decompressDCtx(context.get(), text->data(), text->size(), compressed.data(),
                                    compressed.size());
  if (ZSTD_isError(made) || made != length) fail("invalid compressed index");
  return text;
}

// A verified index: its bytes (which the entries' manifests view), its
// signature and the key that verified it.
struct VerifiedIndex {
  std::shared_ptr<const LargeText> text;
  std::string sig, key;
};

// Reads an index and its signature, verifies them and appends the entries
// to `available`, for the floor and the generation expected. Sets *local
// before a failure that no other copy of the index can cure (the key file
// read, the clock).
VerifiedIndex check_index(Repository &r, int index, const std::string &index_file,
                          const std::string &sig_file, uint64_t floor, uint64_t expected,
                          bool *local) {
  VerifiedIndex verified;
  *local = true;
  verified.key = read_key(r);
  *local = false;
  read_verified(r, verified.key, index_file, sig_file, &verified.text, &verified.sig);
  // A compressed index is decompressed only now that its bytes are verified.
  std::shared_ptr<const LargeText> json =
      r.index_format == 2 ? decompress_index(verified.text->view(), index_file) : verified.text;
  std::string_view index_text = json->view();

  // A large index is read entry by entry, side by side; one that cannot be
  // is parsed whole. A signed index of many packages holds far more values
  // than the default token capacity; its size bound is the limit that
  // matters.
  IndexInPieces in_pieces;
  std::unique_ptr<JsonDoc> whole;
  if (!in_pieces.read_all(json, index)) whole = parse_json_owned(index_text, json);
  const JsonDoc &doc = whole ? *whole : *in_pieces.pieces.outline;
  object_fields(doc, 0, "|format||repo||generation||created||expires||packages|");
  std::string repo = jstr(doc, 0, "repo", 64);
  if (jnum(doc, 0, "format") != r.index_format || repo != r.id)
    fail("wrong index format/repository");
  uint64_t generation = static_cast<uint64_t>(jnum(doc, 0, "generation"));
  int64_t created = jnum(doc, 0, "created");
  int64_t expires = jnum(doc, 0, "expires");
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (now < trustworthy_clock) {
    *local = true;
    fail("clock is not trustworthy; set system time first");
  }
  if (generation < floor || generation < r.min_generation)
    fail_rollback(r, generation, std::max(floor, r.min_generation), r.min_generation >= floor);
  if (created > now + creation_slack || expires <= now || expires <= created)
    fail("expired or future repository index");
  r.generation = generation;
  if (whole)
    read_entries(*whole, index);
  else
    in_pieces.keep(index);
  if (generation != expected) fail("snapshot generation does not match pointer");
  return verified;
}

// The recorded state of one repository during an update.
struct UpdateState {
  std::string cache, state;
  std::string pointer_file, index_file, sig_file;  // the downloads, in the cache
  bool has_state = false;
  uint64_t recorded = 0, floor = 0;
};

// Downloads the pointer and the snapshot it names from one source and
// checks them against the cache; *write_index says whether the index is new
// to the cache. Writes nothing but the download files.
VerifiedIndex from_source(Repository &r, int index, const std::string &source,
                          const UpdateState &u, bool *write_index, bool *local) {
  uint64_t pointer = fetch_pointer(source, u.pointer_file);
  if (pointer < u.floor) fail_rollback(r, pointer, u.floor, !u.has_state);
  remove_file(u.index_file);
  remove_file(u.sig_file);
  std::string base = source + "/" + snapshots_dir + "/" + decimal(pointer);
  bool compressed = r.index_format == 2;
  fetch(base + "/" + (compressed ? index2_name : index_name), u.index_file, index_limit);
  fetch(base + "/" + (compressed ? signature2_name : signature_name), u.sig_file,
        signature_limit);
  VerifiedIndex verified = check_index(r, index, u.index_file, u.sig_file, u.floor, pointer, local);
  *write_index = index_to_store(r, verified.key, u.cache, u.has_state, u.recorded,
                                verified.text->view(), local);
  return verified;
}

// Forgets the records appended to `available` since it held `count`.
void drop_available(int count) {
  while (navailable > count) delete available[--navailable];
}

// Update: the sources in order, until one passes every check. What a failed
// source left in the cache is its download files, which the next one
// removes before it fetches; nothing it offered stays in `available`.
bool update_repository(Repository &r, int index, const UpdateState &u) {
  std::vector<std::string> sources = r.sources();
  int offered = navailable;
  for (size_t i = 0; i < sources.size(); i++) {
    VerifiedIndex verified;
    bool write_index = false, local = false;
    std::string failure = failure_of(
        [&] { verified = from_source(r, index, sources[i], u, &write_index, &local); });
    if (failure.empty()) {
      commit_snapshot(r, u.cache, u.state, write_index, verified.text->view(), verified.sig);
      return true;
    }
    if (local || pending_interrupt()) {
      explain_rollback(failure);
      fail("%s", failure.c_str());
    }
    drop_available(offered);
    r.generation = 0;
    if (i + 1 == sources.size()) {
      explain_rollback(failure);
      report_failure("%s", failure.c_str());
      return false;
    }
    for (const std::string *file : {&u.pointer_file, &u.index_file, &u.sig_file})
      remove_file(*file);
    note_source_failed(sources[i], failure);
  }
  return false;
}

}  // namespace

void clear_available() {
  for (int i = 0; i < navailable; i++) delete available[i];
  navailable = 0;
}

bool sync_repository(int index, int mode) {
  Repository &r = repos[index];
  UpdateState u;
  std::string states = path(repo_states_dir);
  u.state = join_path(path_capacity, states, r.id);
  if (mode == 1) make_durable_directories(states);
  u.has_state = read_state(u.state, &u.recorded);
  if (mode == -1) {
    r.generation = u.has_state ? u.recorded : 0;
    return true;
  }
  if (mode == 0 && !u.has_state) {
    r.generation = 0;
    return true;
  }

  u.cache = join_path(path_capacity, path(cache_root), r.id);
  if (mode == 0) {
    SnapshotFiles cached(r, u.cache, u.recorded);
    bool local = false;
    check_index(r, index, cached.index, cached.sig, u.recorded, u.recorded, &local);
    return true;
  }
  u.floor = u.has_state ? u.recorded : r.min_generation;
  // Names too long for the root fail here, once, not for every source.
  u.pointer_file = join_path(path_capacity, u.cache, pointer_download);
  u.index_file = join_path(path_capacity, u.cache, index_download);
  u.sig_file = join_path(path_capacity, u.cache, signature_download);
  make_durable_directories(u.cache);
  return update_repository(r, index, u);
}
