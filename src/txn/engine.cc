#include "txn/engine.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/spkg.h"
#include "base/beneath.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/filenames.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/sha.h"
#include "pkg/installed_db.h"
#include "pkg/manifest.h"
#include "repo/fetch.h"
#include "repo/repo_config.h"
#include "solver/solve.h"
#include "txn/downloads.h"
#include "txn/fileops.h"
#include "txn/history.h"
#include "txn/journal.h"
#include "txn/kernel.h"
#include "txn/package_cache.h"
#include "txn/plan.h"
#include "txn/space.h"
#include "txn/writers.h"

int transaction_started = 0;
int commit_begun = 0;
int commit_reasons = 0;

namespace {

// The operation after which the test stop ends the process: -1 for none.
// Only honoured on a target root, never on the live system.
long stop_after() {
  if (root.empty()) return -1;
  const char *value = getenv("QUARN_TEST_STOP_AFTER");
  if (!value) return -1;
  long n = atoi(value);
  return n < 0 || n > nops ? -1 : n;
}

// The flushing schedule. Recovery needs only three things durable at three
// moments: the backups, databases and journal before "active"; every applied
// file and directory entry before the commit rename; the commit itself before
// the clean-up. So staged files are never flushed, backups are flushed
// together, and the applied operations in one pass before the commit. With
// a target root, QUARN_TEST_SYNC=literal flushes every step as it happens
// instead, for tests that compare the two schedules.
bool literal_sync() {
  return flush_schedule() == FlushSchedule::literal;
}

// Whether the archive of chosen[i] must be fetched: some operation installs
// a file staged from it. The trailing slash keeps the staging directory of
// entry 1 apart from that of entry 10.
bool archive_needed(int i) {
  std::string staging = staging_dir(i) + "/";
  for (int n = 0; n < nops; n++)
    if (ops[n].source.starts_with(staging)) return true;
  return false;
}

std::string archive_file(int i) {
  return txn_dir_path + "/" + archive_prefix + std::to_string(i) + archive_suffix;
}

// The archive of chosen[i] to fetch: its path below every source of its
// repository.
Downloads::Job archive_job(int i, bool sync) {
  const Package &p = *chosen[i];
  return {repos[p.repository].sources(), p.url, archive_file(i), p.name, p.sha256,
          static_cast<uint64_t>(p.size), sync};
}

// Fetches, checks and stages the archive of chosen[i], then prints its
// "Verified" line. `held` is one buffer for every archive of the
// transaction: reading each into fresh memory would fault in and zero its
// pages again. `download` is the archive's download among those fetched
// ahead, or -1 for one fetched here (from a local source, or from the
// package cache when `cached` says it holds a file for it). With `sync`
// every staged file is flushed as it is written; otherwise the large ones
// are queued on `flusher`. Either way the archive's digest has been checked
// on the very bytes that are then staged, so they cannot change between the
// two.
void stage(int i, bool sync, HeldBytes &held, StagedFlusher &flusher, Downloads &downloads,
           int download, bool cached) {
  const Package &p = *chosen[i];
  // The large members are hashed while the archive is: they are not judged
  // before the archive's own digest has been checked.
  MemberDigests digests;
  const HeldBytes *bytes = nullptr;
  const MemberDigests *known = &digests;
  if (download >= 0) {
    // A download read back and hashed on its worker comes with its digests.
    Downloads::Fetched fetched = downloads.finish(static_cast<size_t>(download));
    bytes = fetched.held;
    known = fetched.digests;
  } else if (cached && take_cached(p, held)) {
    bytes = &held;
  } else {
    held.held = false;  // it may still hold the previous archive
    fetch_archive(archive_job(i, sync), held, digests);
    if (held.held) bytes = &held;
  }
  std::string staging = staging_dir(i);
  if (bytes) {
    if (bytes->digest != p.sha256) fail("package SHA256 mismatch: %s", p.name.c_str());
    extract_archive(p, bytes->data.get(), bytes->length, staging, sync, known);
  } else {
    extract(p, archive_file(i), staging, sync);
  }
  if (download >= 0) downloads.release(static_cast<size_t>(download));
  if (p.kind == "kernel") verify_staged_kernel(p, staging);
  if (!sync) flusher.add(p, staging);
  fprintf(stderr, "Verified %s %s\n", p.name.c_str(), p.version.c_str());
}

// Whether some installed record changed its install reason. A kept package
// may be planned as its repository record: its reason goes to the installed
// one, which the database is written from.
bool reasons_to_commit() {
  for (int k = 0; k < nchosen; k++) {
    int o = find_installed(chosen[k]->name);
    if (o >= 0) installed[o]->is_explicit = chosen[k]->is_explicit;
  }
  for (int i = 0; i < ninstalled; i++)
    if (reason_changed(i)) return true;
  return false;
}

// Commits the reasons of a plan that changes nothing else, with a line for
// each package marked.
void commit_marks() {
  std::vector<std::string> marked;
  for (int i = 0; i < ninstalled; i++)
    if (reason_changed(i) && installed[i]->is_explicit) marked.push_back(installed[i]->name);
  transact_database();
  for (const std::string &name : marked)
    printf("Marked %s as explicitly installed\n", name.c_str());
}

// Whether the manifest `m` says what the index entry `p` says of it.
bool manifest_matches(const Package &p, const Package &m) {
  uint64_t total = 0;
  for (const PackageFile &f : m.files) total += f.size;
  return m.name == p.name && m.version == p.version && m.description == p.description &&
         m.kind == p.kind && m.arch == p.arch && m.abi == p.abi && m.depends == p.depends &&
         m.conflicts == p.conflicts && m.nfiles == p.listed_files && total == p.installed_size;
}

// The manifest `p` pins, from the repository's cache or else from its
// sources in order (written to the cache through a temporary name), its
// length and digest checked against the index.
std::string pinned_manifest(const Package &p) {
  const Repository &r = repos[p.repository];
  std::string name = p.manifest_sha256 + manifest_suffix;
  std::string directory =
      join_path(path_capacity, join_path(path_capacity, path(cache_root), r.id), manifests_dir);
  std::string file = join_path(path_capacity, directory, name);
  auto pinned = [&p](const std::string &bytes) {
    return bytes.size() == p.manifest_size &&
           sha_bytes(bytes.data(), bytes.size()) == p.manifest_sha256;
  };
  // A damaged or oversized copy is fetched again.
  if (access(file.c_str(), F_OK) == 0) {
    std::string bytes;
    failure_of([&] { bytes = read_bytes(file, p.manifest_size + 1); });
    if (pinned(bytes)) return bytes;
  }
  mkdirs(directory);
  std::string temporary = file + download_suffix;
  std::vector<std::string> sources = r.sources();
  std::string relative = std::string(manifests_dir) + "/" + name;
  for (size_t n = 0;; n++) {
    std::string bytes;
    unlink(temporary.c_str());
    std::string failure = failure_of([&] {
      fetch(sources[n] + "/" + relative, temporary, p.manifest_size);
      bytes = read_bytes(temporary, p.manifest_size + 1);
      if (!pinned(bytes)) fail("manifest does not match index");
    });
    if (failure.empty()) {
      if (rename(temporary.c_str(), file.c_str()) != 0)
        fail("rename %s: %s", file.c_str(), strerror(errno));
      return bytes;
    }
    unlink(temporary.c_str());
    if (n + 1 == sources.size() || pending_interrupt()) fail("%s", failure.c_str());
    note_source_failed(sources[n], failure);
  }
}

// Gives the record of a package from an index without file lists the file
// list of the manifest the index pins, which must say what the index says.
void take_manifest(Package &p) {
  std::string bytes = pinned_manifest(p);
  std::unique_ptr<JsonDoc> doc = parse_json(bytes.data(), bytes.size());
  std::unique_ptr<Package> m = parse_package(*doc, 0);
  if (!manifest_matches(p, *m)) fail("manifest does not match index");
  p.files = std::move(m->files);
  p.nfiles = m->nfiles;
  p.set_manifest(std::string(m->manifest));
}

// Step 1: plans the operations for the target state in `chosen`, printing
// the change lines and the plan line; then, unless this is a dry run or
// nothing changes, asks for confirmation and checks the free space. Returns
// whether the transaction goes ahead, with the number of downloads to run at
// once in `in_flight`. Nothing is written either way but the fetched
// manifests the repository caches keep.
bool plan_and_confirm(const TransactOptions &options, int &in_flight) {
  // A package from an index without file lists is planned with the
  // manifest its index pins; one whose installed manifest is the one pinned
  // stays as it is.
  for (int i = 0; i < nchosen; i++) {
    Package &p = *chosen[i];
    if (p.is_installed || !p.files_elsewhere()) continue;
    int o = find_installed(p.name);
    if (o < 0 || p.reinstall || !package_same(*installed[o], p)) take_manifest(p);
  }
  clear_ops();
  PlanCounters counters = plan_operations();
  fprintf(stderr, "Plan: %d package changes, %d file operations, %llu download bytes\n",
          counters.changes, nops, static_cast<unsigned long long>(counters.download_bytes));
  if (counters.changes != 0) check_db_size(chosen, nchosen);
  if (options.dry_run) return false;
  if (counters.changes == 0) {
    if (commit_reasons && reasons_to_commit())
      commit_marks();
    else
      printf("Already up to date\n");
    return false;
  }
  // Read, and a bad value refused, before the question.
  in_flight = parallel_downloads();
  if (options.confirm) options.confirm();
  check_space(counters);
  return true;
}

// Step 2: creates the transaction directory, its entry durable, and sets
// transaction_started: from here every failure makes the driver recover,
// and a signal fails the command only at the next safe point.
void start_transaction() {
  // The transaction directory's own entry must be durable before anything
  // on the live system changes, or a power cut could lose it and with it
  // every means of rolling back.
  make_durable_directories(txn_dir_path);
  transaction_started = 1;
  // From here on a signal must not end the process before the transaction
  // directory is discarded or rolled back.
  defer_interrupts();
}

// Fetches, checks and stages the archive of every package that needs one,
// in plan order, with up to `in_flight` network downloads at once. With
// `literal` each staged file is flushed as it is written; otherwise the
// large ones are flushed on a helper thread, done by the time this returns.
void stage_archives(int in_flight, bool literal) {
  HeldBytes held;
  held.limit = archive_limit;
  StagedFlusher flusher;
  // Network downloads start at once, a few at a time; local copies are
  // made when their turn comes, straight into memory.
  std::vector<bool> staged(nchosen);
  std::vector<int> download(nchosen, -1);
  // An archive the package cache holds is taken from there when its turn
  // comes, or fetched then if it turns out damaged.
  std::vector<bool> cached(nchosen);
  std::vector<Downloads::Job> jobs;
  for (int i = 0; i < nchosen; i++) {
    staged[i] = !chosen[i]->is_installed && archive_needed(i);
    cached[i] = staged[i] && cache_holds(*chosen[i]);
    if (!staged[i] || cached[i] || !remote_url(repos[chosen[i]->repository].url)) continue;
    download[i] = static_cast<int>(jobs.size());
    jobs.push_back(archive_job(i, literal));
  }
  Downloads downloads(std::move(jobs), in_flight);
  for (int i = 0; i < nchosen; i++) {
    check_interrupted();
    if (staged[i]) stage(i, literal, held, flusher, downloads, download[i], cached[i]);
  }
  flusher.finish();
}

// `--download-only`: fetches the archives the transaction would fetch into
// the package cache instead, and changes nothing else.
void download_archives(int in_flight) {
  std::vector<const Package *> packages;
  std::vector<Downloads::Job> jobs;
  for (int i = 0; i < nchosen; i++) {
    if (chosen[i]->is_installed || !archive_needed(i)) continue;
    packages.push_back(chosen[i]);
    jobs.push_back(archive_job(i, true));
  }
  download_to_cache(packages, std::move(jobs), in_flight);
}

// Copies every file an operation replaces or removes to its backup. With
// `literal` each is flushed as it is written; otherwise all of them in one
// batch before this returns.
void back_up_operations(bool literal) {
  for (int n = 0; n < nops; n++) backup_operation(ops[n], literal);
  if (!literal) {
    std::vector<std::string> backups;
    for (int n = 0; n < nops; n++)
      if (ops[n].had_old && !ops[n].directory) backups.push_back(ops[n].backup);
    flush_together(backups, {}, flush_method_for(backups.size()));
  }
}

// Step 3: puts in the transaction directory everything the operations and
// a rollback need: a kernel's boot files, the staged archives, old.db and
// new.db, the backups. With `literal` each file is flushed as it is
// written. Otherwise what a rollback needs, old.db and the backups, is
// durable on return (their entries once the journal's directory is
// flushed), while new.db and the staged files wait for the flush of the
// applied operations before the commit. Nothing on the live system changes.
void prepare_transaction(int in_flight, bool literal) {
  if (kernel_pending)
    write_bytes(txn_dir_path + "/limine.next", boot_config.data(), boot_config.size(), 0644,
                literal ? Flush::now : Flush::never);
  // The new database is needed only at the commit: its flush joins the
  // others there, and its write-back runs meanwhile.
  NewDatabase new_db(txn_dir_path + "/" + new_db_file, literal ? Flush::now : Flush::later);
  stage_archives(in_flight, literal);
  // Written only now: a staged kernel's build identity completes the text.
  if (kernel_pending)
    write_bytes(txn_dir_path + "/vendrel.next", boot_marker.data(), boot_marker.size(), 0644,
                literal ? Flush::now : Flush::never);
  // The database as loaded is written with the flags as they were read, set
  // back for the while in the records the new one is written from.
  new_db.wait();
  db_as_loaded(txn_dir_path + "/" + old_db_file);
  new_db.finish();
  back_up_operations(literal);
  // Until the journal is active, an interruption only discards staging.
  check_interrupted();
}

// Lets each operation move its staged file into place when no other
// operation installs the same one; boot files are copied, since their
// readback compares the destination with the staged source.
void mark_movable_sources() {
  std::unordered_map<std::string_view, int> uses;
  for (int n = 0; n < nops; n++)
    if (!ops[n].remove && !ops[n].directory) uses[ops[n].source]++;
  for (int n = 0; n < nops; n++)
    if (!ops[n].remove && !ops[n].directory && uses[ops[n].source] == 1 &&
        !ops[n].path.starts_with("boot/"))
      ops[n].move_source = 1;
}

// Step 5: applies the operations in list order, each followed by its
// progress line, and ends the process with status 99 right after operation
// `stop` (the test stop; -1 for none). With `literal` every step is flushed
// as it happens; otherwise every applied operation, and new.db, is durable
// once this returns.
void apply_operations(long stop, bool literal) {
  if (!literal) mark_movable_sources();
  // Every directory is resolved again for applying: one that became a link
  // since planning is refused rather than followed.
  beneath::forget_all();
  FlushBatch batch;
  if (!literal) batch.files.push_back(txn_dir_path + "/" + new_db_file);
  batch.how = flush_method_for(static_cast<size_t>(nops));
  for (int n = 0; n < nops; n++) {
    // Interrupted half-way, the operations applied so far are rolled back;
    // once all are applied, the transaction is finished instead.
    check_interrupted();
    const Operation &op = ops[n];
    apply_operation(op, literal ? nullptr : &batch);
    if (!op.remove && !op.directory && op.path.starts_with("boot/") &&
        sha_file(path(op.path)) != sha_file(op.source))
      fail("boot file readback mismatch: %s", op.path.c_str());
    fprintf(stderr, "Applied %d/%d: %s\n", n + 1, nops, op.path.c_str());
    if (n + 1 == stop) _exit(99);
  }
  batch.flush();
}

// Step 6, the commit point: replaces installed.json with new.db.
void commit() {
  // From here the database may be the new one, even if replace() fails.
  commit_begun = 1;
  replace_by_link(txn_dir_path + "/" + new_db_file, installed_db_path, 0600);
}

// After the clean-up: the notes on kept configuration files, then the
// result lines.
void report_outcome() {
  // An edited configuration file was kept; the administrator merges the new
  // version by hand. Told on a terminal, so that what scripts and logs read
  // stays the same; "verify" lists what is still to merge in any case.
  for (int n = 0; n < nops && isatty(STDERR_FILENO) == 1; n++) {
    const Operation &op = ops[n];
    if (op.remove || op.directory || !op.path.ends_with(config_companion_suffix)) continue;
    std::string kept = op.path.substr(0, op.path.size() - strlen(config_companion_suffix));
    fprintf(stderr, "kept %s; new version in %s\n", kept.c_str(), op.path.c_str());
  }
  printf("Transaction complete\n");
  if (kernel_pending)
    printf("New kernel prepared. Reboot to apply; previous kernels remain in Limine.\n");
}

}  // namespace

void transact(const TransactOptions &options) {
  // Set before planning, which names staged sources and backups below it.
  txn_dir_path = path(txn_dir);
  int in_flight = 0;
  if (!plan_and_confirm(options, in_flight)) return;
  if (options.download_only) {
    download_archives(in_flight);
    return;
  }
  const bool literal = literal_sync();
  start_transaction();
  prepare_transaction(in_flight, literal);
  write_pending_history();
  // The journal's directory flush also makes every backup's entry durable,
  // and the pending history record's.
  write_journal();
  const long stop = stop_after();
  if (stop == 0) _exit(99);
  apply_operations(stop, literal);
  commit();
  record_history(history_committed);
  remove_transaction();
  report_outcome();
}

bool reason_changed(int i) {
  return installed[i]->is_explicit != installed[i]->loaded_explicit;
}

void transact_database() {
  txn_dir_path = path(txn_dir);
  check_db_size(installed, ninstalled);
  clear_ops();
  start_transaction();
  db(txn_dir_path + "/" + new_db_file, installed, ninstalled);
  db_as_loaded(txn_dir_path + "/" + old_db_file);
  write_pending_history(false);
  check_interrupted();
  write_journal();
  if (stop_after() == 0) _exit(99);
  check_interrupted();
  commit();
  record_history(history_committed);
  remove_transaction();
}
