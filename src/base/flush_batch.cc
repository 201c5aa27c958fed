#include "base/flush_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/fail.h"
#include "base/parallel.h"
#include "base/paths.h"

namespace {

// Flushes every path side by side with `flush` (0 or an errno), then reports
// the first failure in list order.
void flush_all(const std::vector<std::string> &paths, int (*flush)(const std::string &),
               const char *format) {
  std::vector<int> errors(paths.size());
  parallel_for(paths.size(), [&](size_t i) { errors[i] = flush(paths[i]); });
  for (size_t i = 0; i < paths.size(); i++)
    if (errors[i] != 0) fail(format, paths[i].c_str(), strerror(errors[i]));
}

// Batches of at least this many files flush by file system.
constexpr size_t syncfs_threshold = 256;

}  // namespace

void sync_files(const std::vector<std::string> &paths) {
  flush_all(paths, try_sync_file, "sync %s: %s");
}

void sync_directories(const std::vector<std::string> &directories) {
  flush_all(directories, try_sync_directory, "directory sync %s: %s");
}

void flush_together(const std::vector<std::string> &files,
                    const std::vector<std::string> &directories, FlushMethod how) {
  if (how == FlushMethod::each) {
    sync_files(files);
    sync_directories(directories);
    return;
  }
  // One directory for each device; syncfs writes back and flushes every
  // file and directory of that file system, these among them.
  std::vector<std::string> places = directories;
  for (const std::string &file : files) places.push_back(parent_of(file));
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<std::pair<dev_t, const std::string *>> devices;
  for (const std::string &directory : places) {
    struct stat st;
    if (lstat(directory.c_str(), &st) != 0)
      fail("directory sync %s: %s", directory.c_str(), strerror(errno));
    bool known = false;
    for (const auto &[device, path] : devices) known = known || device == st.st_dev;
    if (!known) devices.emplace_back(st.st_dev, &directory);
  }
  for (const auto &[device, directory] : devices) {
    Fd fd(open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || syncfs(fd.get()) != 0)
      fail("sync %s: %s", directory->c_str(), strerror(errno));
  }
}

FlushSchedule flush_schedule() {
  // Never on the live system: there the default is the only schedule.
  const char *value = root.empty() ? nullptr : getenv("QUARN_TEST_SYNC");
  if (!value) return FlushSchedule::batched;
  if (strcmp(value, "literal") == 0) return FlushSchedule::literal;
  if (strcmp(value, "fsync") == 0) return FlushSchedule::batched_each;
  if (strcmp(value, "syncfs") == 0) return FlushSchedule::batched_file_system;
  return FlushSchedule::batched;
}

// Thousands of fsyncs each wait for their own journal commit and cache
// flush, however many run side by side; one syncfs per file system commits
// once. But syncfs also writes back whatever else is dirty on the file
// system, so it is taken only for batches of many files.
FlushMethod flush_method_for(size_t entries) {
  FlushSchedule schedule = flush_schedule();
  if (schedule == FlushSchedule::batched_file_system) return FlushMethod::file_system;
  if (schedule == FlushSchedule::batched_each) return FlushMethod::each;
  return entries >= syncfs_threshold ? FlushMethod::file_system : FlushMethod::each;
}

void FlushBatch::flush() {
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  flush_together(files, directories, how);
  files.clear();
  directories.clear();
}
