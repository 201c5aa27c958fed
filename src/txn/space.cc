#include "txn/space.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fail.h"
#include "base/filenames.h"
#include "base/paths.h"
#include "txn/fileops.h"

namespace {

// Space kept free beyond the staged payload and the backups.
constexpr uint64_t space_reserve = 8388608;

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
  bool replaces = false;  // an existing file is installed over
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

}  // namespace

void check_space(const PlanCounters &counters) {
  std::string state = path(state_dir);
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
      // Not `= "/"`, on which g++ 12 warns of an overlap that cannot happen.
      if (directory.empty()) directory.assign(1, '/');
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
      use.replaces = true;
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
    if (short_of_inodes(fs, use.created + (use.replaces ? 1 : 0)))
      fail("insufficient free inodes for staging and rollback");
  }
}
