#include "txn/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/spkg.h"
#include "base/beneath.h"
#include "base/fail.h"
#include "base/fileio.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "base/sha.h"
#include "cli/driver.h"
#include "pkg/installed_db.h"
#include "repo/fetch.h"
#include "repo/repo_config.h"
#include "solver/solve.h"
#include "txn/downloads.h"
#include "txn/fileops.h"
#include "txn/journal.h"
#include "txn/kernel.h"
#include "txn/plan.h"

int transaction_started = 0;
int commit_begun = 0;

namespace {

// Space kept free beyond the staged payload and the backups.
constexpr uint64_t space_reserve = 8388608;

void confirm() {
  if (yes) return;
  if (!isatty(STDIN_FILENO)) fail("noninteractive operation requires --yes");
  fputs("Apply this plan? [y/N] ", stderr);
  char answer[32];
  if (!fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y'))
    fail("cancelled");
}

// What a transaction writes to one file system: the files it installs there,
// room for the largest file it replaces there, which a rollback copies back
// before the new one is gone, and the files and directories it creates
// there, each of which takes an inode of its own until the commit or the
// rollback.
struct FileSystemUse {
  std::string directory;  // an existing directory on it
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint64_t largest_old = 0;
  uint64_t created = 0;   // new files and directories, parents made on the way included
  uint64_t replaced = 0;  // existing files installed over
};

// Space kept free on other file systems beyond what is written there.
constexpr uint64_t other_reserve = 65536;
// Inodes kept free with the state directory beyond the staged files and the
// backups: the transaction directory, the databases, the journal, the
// marker, the boot files and the temporaries of the commit.
constexpr uint64_t state_inode_reserve = 16;

// Whether a file system that counts inodes has fewer than `needed` free.
bool short_of_inodes(const struct statvfs &fs, uint64_t needed) {
  return fs.f_files != 0 && fs.f_favail < needed;
}

void check_space(const PlanCounters &counters) {
  std::string state = path("var/lib/quarn");
  struct statvfs state_fs;
  if (statvfs(state.c_str(), &state_fs) != 0)
    fail("cannot determine filesystem space: %s", strerror(errno));
  if (state_fs.f_frsize != 0) {
    uint64_t needed =
        (counters.download_bytes + counters.staging_bytes + space_reserve) / state_fs.f_frsize + 1;
    if (state_fs.f_bavail < needed) fail("insufficient disk space for staging and rollback");
  }
  // Staging, backups and databases live with the state directory; the files
  // installed on another file system (a separate usr/ or boot/) need room
  // there as well, or applying runs out of space half-way. Every file and
  // directory the transaction creates needs an inode where it is made; a
  // file it replaces needs one more for the temporary it is written
  // through, and so does restoring it in a rollback, which first frees what
  // the transaction created.
  struct stat st;
  if (stat(state.c_str(), &st) != 0) fail("cannot determine filesystem space: %s", strerror(errno));
  const dev_t state_device = st.st_dev;
  std::unordered_map<dev_t, FileSystemUse> uses;
  // Directory -> its file system and the nearest directory that exists.
  std::unordered_map<std::string, std::pair<dev_t, std::string>> devices;
  for (int n = 0; n < nops; n++) {
    const Operation &op = ops[n];
    if (op.remove || (op.directory && op.had_old)) continue;
    std::string absolute = path(op.path);
    uint64_t old_size = 0;
    if (!op.directory && op.had_old && lstat(absolute.c_str(), &st) == 0) {
      old_size = static_cast<uint64_t>(st.st_size);
    }
    // The file system is that of the nearest directory that exists; the
    // missing ones on the way are created, and get the same answer for the
    // next destinations. A new directory is looked up as one of them.
    std::string directory = absolute;
    if (!op.directory) directory.resize(directory.rfind('/'));
    dev_t device;
    std::vector<std::string> missing;
    while (true) {
      if (directory.empty()) directory = "/";
      auto known = devices.find(directory);
      if (known != devices.end()) {
        device = known->second.first;
        directory = known->second.second;
        break;
      }
      if (lstat(directory.c_str(), &st) == 0) {
        device = st.st_dev;
        devices.emplace(directory, std::make_pair(device, directory));
        break;
      }
      if (errno != ENOENT || directory == "/")
        fail("cannot determine filesystem space: %s", strerror(errno));
      missing.push_back(directory);
      directory.resize(directory.rfind('/'));
    }
    for (std::string &below : missing)
      devices.emplace(std::move(below), std::make_pair(device, directory));
    FileSystemUse &use = uses[device];
    if (use.directory.empty()) use.directory = directory;
    use.created += missing.size();
    if (op.directory) continue;
    use.bytes += op.new_size;
    use.files++;
    use.largest_old = std::max(use.largest_old, old_size);
    if (op.had_old)
      use.replaced++;
    else
      use.created++;
  }
  if (short_of_inodes(state_fs,
                      counters.staging_files + state_inode_reserve + uses[state_device].created))
    fail("insufficient free inodes for staging and rollback");
  for (const auto &[device, use] : uses) {
    if (device == state_device) continue;
    struct statvfs fs;
    if (statvfs(use.directory.c_str(), &fs) != 0)
      fail("cannot determine filesystem space: %s", strerror(errno));
    // Each file takes at least one block.
    if (fs.f_frsize != 0 && use.files != 0) {
      uint64_t needed = (use.bytes + use.largest_old + other_reserve) / fs.f_frsize + use.files + 1;
      if (fs.f_bavail < needed) fail("insufficient disk space for staging and rollback");
    }
    if (short_of_inodes(fs, use.created + (use.replaced != 0 ? 1 : 0)))
      fail("insufficient free inodes for staging and rollback");
  }
}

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

bool needed(int i) {
  std::string staging = txn + "/pkg" + std::to_string(i) + "/";
  for (int n = 0; n < nops; n++)
    if (ops[n].source.starts_with(staging)) return true;
  return false;
}

// Flushes large staged files on a helper thread while later packages are
// fetched and checked. Their data must be on the disk before the commit in
// any case; flushed now, it gets there while the program still has work to
// do, rather than all at once before the commit. A failure is reported when
// staging ends, before anything on the live system changes, with the message
// of sync_file(): once a failed flush has been reported here, a later fsync
// of the same file may no longer report it.
class StagedFlusher {
 public:
  StagedFlusher() = default;
  StagedFlusher(const StagedFlusher &) = delete;
  StagedFlusher &operator=(const StagedFlusher &) = delete;
  ~StagedFlusher() { stop(); }

  // Queues the staged files of package i that are worth a flush of their own.
  void add(const Package &p, const std::string &staging) {
    std::vector<std::string> large;
    for (int k = 0; k < p.nfiles; k++)
      if (!p.files[k].directory && static_cast<uint64_t>(p.files[k].size) >= flushed_from)
        large.push_back(staged_file(staging, k));
    if (large.empty()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (std::string &path : large) queue_.push_back(std::move(path));
    }
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error &) {
        // No thread: the flush before the commit does it all.
        std::lock_guard<std::mutex> hold(lock_);
        queue_.clear();
        return;
      }
    }
    wake_.notify_one();
  }

  // Waits for every queued flush and reports the first that failed.
  void finish() {
    stop();
    if (error_) fail("sync %s: %s", failed_.c_str(), strerror(error_));
  }

 private:
  static constexpr uint64_t flushed_from = 1 << 20;

  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
      wake_.wait(hold, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::string path = std::move(queue_.front());
      queue_.pop_front();
      if (error_) continue;
      hold.unlock();
      int error = try_sync_file(path);
      hold.lock();
      if (error && !error_) {
        error_ = error;
        failed_ = path;
      }
    }
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  int error_ = 0;
  std::string failed_;
  std::thread worker_;
};

// Writes the new database on a helper thread while the archives are staged:
// it depends only on the chosen records, which staging does not change. Its
// failure is reported where writing it in turn would have reported it. The
// helper takes none of the signals the command handles.
class NewDatabase {
 public:
  NewDatabase(std::string file, Flush flush) : file_(std::move(file)), flush_(flush) {
    InterruptsHeld held;
    try {
      worker_ = std::thread([this] {
        try {
          failure_ = failure_of([this] { db(file_, chosen, nchosen, flush_); });
        } catch (const std::bad_alloc &) {
          failure_ = "out of memory";
        }
      });
    } catch (const std::system_error &) {
      // No thread: written by finish().
    }
  }
  ~NewDatabase() {
    if (worker_.joinable()) worker_.join();
  }
  NewDatabase(const NewDatabase &) = delete;
  NewDatabase &operator=(const NewDatabase &) = delete;

  // Waits for the helper: the records may change again afterwards.
  void wait() {
    if (worker_.joinable()) {
      worker_.join();
      joined_ = true;
    }
  }

  // Reports the helper's failure; writes the database now if there was no
  // helper.
  void finish() {
    wait();
    if (!joined_) {
      db(file_, chosen, nchosen, flush_);
      return;
    }
    if (!failure_.empty()) fail("%s", failure_.c_str());
  }

 private:
  std::string file_;
  Flush flush_;
  std::string failure_;
  bool joined_ = false;
  std::thread worker_;
};

// `held` is one buffer for every archive of the transaction: reading each
// into fresh memory would fault in and zero its pages again.
std::string archive_url(const Package &p) {
  return repos[p.repository].url + "/" + p.url;
}

std::string archive_file(int i) {
  return txn + "/package" + std::to_string(i) + ".spkg";
}

// `download` is the archive's download among those fetched ahead, or -1 for
// one fetched here (a local copy).
void stage(int i, bool sync, HeldBytes &held, StagedFlusher &flusher, Downloads &downloads,
           int download) {
  const Package &p = *chosen[i];
  std::string archive = archive_file(i);
  // The large members are hashed while the archive is: they are not judged
  // before the archive's own digest has been checked.
  MemberDigests digests;
  struct Alongside {
    HeldBytes &held;
    ~Alongside() { held.alongside = nullptr; }  // it refers to `digests`
  } alongside{held};
  held.alongside = [&](const char *data, size_t length) { digests.compute(data, length, 1); };
  held.held = false;  // it may still hold the previous archive
  const HeldBytes *bytes = nullptr;
  const MemberDigests *known = &digests;
  if (download >= 0) {
    // A download read back and hashed on its worker comes with its digests.
    Downloads::Fetched fetched = downloads.finish(static_cast<size_t>(download));
    if (fetched.held) {
      bytes = fetched.held;
      known = fetched.digests;
    }
  } else {
    fetch(archive_url(p), archive, p.size, sync, &held);
  }
  std::string staging = txn + "/pkg" + std::to_string(i);
  // The digest is computed on the very bytes that are then checked and
  // staged, so the file cannot change between the two. A local copy has
  // them already; other downloads are read back once.
  if (!bytes && (held.held || read_file_held(archive, held))) bytes = &held;
  if (bytes) {
    if (bytes->digest != p.sha256) fail("package SHA256 mismatch: %s", p.name.c_str());
    extract_archive(p, bytes->data.get(), bytes->length, staging, sync, known);
  } else {
    if (sha_file(archive) != p.sha256) fail("package SHA256 mismatch: %s", p.name.c_str());
    extract(p, archive, staging, sync);
  }
  if (download >= 0) downloads.release(static_cast<size_t>(download));
  if (p.kind == "kernel") verify_staged_kernel(p, staging);
  if (!sync) flusher.add(p, staging);
  fprintf(stderr, "Verified %s %s\n", p.name.c_str(), p.version.c_str());
}

}  // namespace

void transact() {
  txn = path(txn_dir);
  clear_ops();
  PlanCounters counters = plan_operations();
  fprintf(stderr, "Plan: %d package changes, %d file operations, %llu download bytes\n",
          counters.changes, nops, static_cast<unsigned long long>(counters.download_bytes));
  if (counters.changes != 0) check_db_size(chosen, nchosen);
  if (dry_run) return;
  if (counters.changes == 0) {
    printf("Already up to date\n");
    return;
  }
  int in_flight = parallel_downloads();
  confirm();
  check_space(counters);

  bool literal = literal_sync();
  // The transaction directory's own entry must be durable before anything
  // on the live system changes, or a power cut could lose it and with it
  // every means of rolling back.
  make_durable_directories(txn);
  transaction_started = 1;
  // From here on a signal must not end the process before the transaction
  // directory is discarded or rolled back.
  defer_interrupts();
  if (kernel_pending)
    write_bytes(txn + "/limine.next", boot_config.data(), boot_config.size(), 0644,
                literal ? Flush::now : Flush::never);
  // The new database is needed only at the commit: its flush joins the
  // others there, and its write-back runs meanwhile.
  NewDatabase new_db(txn + "/new.db", literal ? Flush::now : Flush::later);
  {
    HeldBytes held;
    held.limit = archive_limit;
    StagedFlusher flusher;
    // Network downloads start at once, a few at a time; local copies are
    // made when their turn comes, straight into memory.
    std::vector<bool> staged(nchosen);
    std::vector<int> download(nchosen, -1);
    std::vector<Downloads::Job> jobs;
    for (int i = 0; i < nchosen; i++) {
      staged[i] = !chosen[i]->is_installed && needed(i);
      if (!staged[i] || !remote_url(archive_url(*chosen[i]))) continue;
      download[i] = static_cast<int>(jobs.size());
      jobs.push_back({archive_url(*chosen[i]), archive_file(i), chosen[i]->name,
                      static_cast<uint64_t>(chosen[i]->size), literal});
    }
    Downloads downloads(std::move(jobs), in_flight);
    for (int i = 0; i < nchosen; i++) {
      check_interrupted();
      if (staged[i]) stage(i, literal, held, flusher, downloads, download[i]);
    }
    flusher.finish();
  }
  // Written only now: a staged kernel's build identity completes the text.
  if (kernel_pending)
    write_bytes(txn + "/vendrel.next", boot_marker.data(), boot_marker.size(), 0644,
                literal ? Flush::now : Flush::never);
  // The database as loaded is written with the flags as they were read, set
  // back for the while in the records the new one is written from.
  new_db.wait();
  db_as_loaded(txn + "/old.db");
  new_db.finish();
  for (int n = 0; n < nops; n++) backup_operation(ops[n], literal);
  if (!literal) {
    std::vector<std::string> backups;
    for (int n = 0; n < nops; n++)
      if (ops[n].had_old && !ops[n].directory) backups.push_back(ops[n].backup);
    flush_together(backups, {}, flush_method_for(backups.size()));
  }
  // Until the journal is active, an interruption only discards staging.
  check_interrupted();
  // The journal's directory flush also makes every backup's entry durable.
  write_journal();

  long stop = stop_after();
  if (stop == 0) _exit(99);
  // A staged file that only one operation installs can be moved into place
  // rather than copied; boot files are copied, since their readback compares
  // the destination with the staged source.
  if (!literal) {
    std::unordered_map<std::string_view, int> uses;
    for (int n = 0; n < nops; n++)
      if (!ops[n].remove && !ops[n].directory) uses[ops[n].source]++;
    for (int n = 0; n < nops; n++)
      if (!ops[n].remove && !ops[n].directory && uses[ops[n].source] == 1 &&
          !ops[n].path.starts_with("boot/"))
        ops[n].move_source = 1;
  }
  // Every directory is resolved again for applying: one that became a link
  // since planning is refused rather than followed.
  beneath::forget_all();
  FlushBatch batch;
  if (!literal) batch.files.push_back(txn + "/new.db");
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
  // From here the database may be the new one, even if replace() fails.
  commit_begun = 1;
  replace_by_link(txn + "/new.db", installed_db_path, 0600);
  remove_transaction();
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
