/*
 * Checks which failure is reported when several flushes fail, and how the schedule and the flush
 * method are chosen. Both tests walk a table of cases. The first makes real files and directories
 * in a temporary directory and swaps bad paths into copies of the lists. The second changes two
 * process-wide settings, the target root and an environment variable, reads the choices back and
 * restores both at the end.
 */
#include "base/flush_batch.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "base/test_support.h"

namespace {

using base_test::fails_with;
using base_test::put_file;
using base_test::succeeds;
using base_test::sys_message;

// Flushing many paths: with at least 40 entries the flushes run on several
// threads, yet the failure reported is always the first in list order.
TEST(SyncMany, ReportsTheFirstFailureInListOrder) {
  base_test::TempDir tmp;
  constexpr size_t many = 48;
  std::vector<std::string> files, directories;
  // 48 entries of each kind keep the lists above the 40 from which several threads are used. The
  // asserts on the setup stop the test early, since a missing directory would look like a flush
  // failure.
  for (size_t i = 0; i < many; i++) {
    files.push_back(tmp / ("f" + std::to_string(i)));
    put_file(files.back(), "content " + std::to_string(i), 0644);
    directories.push_back(tmp / ("d" + std::to_string(i)));
    ASSERT_EQ(mkdir(directories.back().c_str(), 0755), 0);
  }
  // These paths stay out of both lists until a case swaps them in. The links have relative targets
  // that exist beside them, so following one would succeed; an error for a link therefore shows
  // that the link itself was refused.
  put_file(tmp / "plain", "not a directory");
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("f0", (tmp / "file-link").c_str()), 0);
  ASSERT_EQ(symlink("real", (tmp / "dir-link").c_str()), 0);

  enum Kind { files_kind, directories_kind };
  // Puts `path` in place of entry `index`, which must be below the case's `size` because the
  // shortened list is indexed without a check.
  struct Replace {
    size_t index;
    std::string path;
  };
  struct Case {
    const char *what;
    Kind kind;
    size_t size;  // the first `size` entries of the list
    std::vector<Replace> replaced;
    std::string message;  // empty: succeeds
  };
  // Cases with two bad entries expect the message for the lower index: with gone7 at 7 and gone30
  // at 30, only gone7 is named. The regular file and the missing directory appear in both orders,
  // so position decides and not the kind of error.
  const Case cases[] = {
      {"all files there", files_kind, many, {}, ""},
      {"all directories there", directories_kind, many, {}, ""},
      {"nothing to flush", files_kind, 0, {}, ""},
      {"files missing at 7 and 30",
       files_kind,
       many,
       {{7, tmp / "gone7"}, {30, tmp / "gone30"}},
       sys_message("sync", tmp / "gone7", ENOENT)},
      {"directories missing at 7 and 30",
       directories_kind,
       many,
       {{7, tmp / "gone7"}, {30, tmp / "gone30"}},
       sys_message("directory sync", tmp / "gone7", ENOENT)},
      {"missing file as the last entry",
       files_kind,
       many,
       {{many - 1, tmp / "gone"}},
       sys_message("sync", tmp / "gone", ENOENT)},
      {"a regular file among directories before a missing one",
       directories_kind,
       many,
       {{12, tmp / "plain"}, {30, tmp / "gone30"}},
       sys_message("directory sync", tmp / "plain", ENOTDIR)},
      {"a missing directory before a regular file",
       directories_kind,
       many,
       {{5, tmp / "gone5"}, {20, tmp / "plain"}},
       sys_message("directory sync", tmp / "gone5", ENOENT)},
      // The final component is never followed.
      {"a link to a file",
       files_kind,
       many,
       {{9, tmp / "file-link"}},
       sys_message("sync", tmp / "file-link", ELOOP)},
      {"a link to a directory",
       directories_kind,
       many,
       {{9, tmp / "dir-link"}},
       sys_message("directory sync", tmp / "dir-link", ENOTDIR)},
      // Too few to be worth threads: flushed on the calling thread, same order.
      {"short file list",
       files_kind,
       3,
       {{1, tmp / "gone1"}, {2, tmp / "gone2"}},
       sys_message("sync", tmp / "gone1", ENOENT)},
      {"short directory list",
       directories_kind,
       3,
       {{1, tmp / "plain"}, {2, tmp / "gone2"}},
       sys_message("directory sync", tmp / "plain", ENOTDIR)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> &all = c.kind == files_kind ? files : directories;
    // A fresh copy for each case keeps one case's bad paths out of the next. The cast gives the
    // iterator offset a signed type.
    std::vector<std::string> list(all.begin(), all.begin() + static_cast<long>(c.size));
    for (const Replace &r : c.replaced) list[r.index] = r.path;
    auto call = [&] {
      if (c.kind == files_kind)
        sync_files(list);
      else
        sync_directories(list);
    };
    if (c.message.empty())
      EXPECT_TRUE(succeeds(call));
    else
      EXPECT_TRUE(fails_with(call, c.message));
  }
}

// QUARN_TEST_SYNC picks a schedule on a target root and is ignored on the
// live system; the batched schedules flush a batch of 256 entries or more by
// file system unless a test asked for one method.
TEST(FlushSchedule, TestsPickItOnlyOnATargetRoot) {
  struct Case {
    const char *root;
    const char *value;  // nullptr: unset
    FlushSchedule schedule;
    // The two sizes lie on either side of syncfs_threshold: 255 entries stay below it and 256
    // reach it.
    FlushMethod small, large;  // for 255 and 256 entries
  };
  using S = FlushSchedule;
  using M = FlushMethod;
  // "literal" changes the schedule but not the method, which still follows the batch size. An
  // empty value and "Literal" match no name exactly and so act like an unset variable. With an
  // empty root, even "syncfs" leaves 255 entries at one fsync each.
  const Case cases[] = {
      {"/target", nullptr, S::batched, M::each, M::file_system},
      {"/target", "literal", S::literal, M::each, M::file_system},
      {"/target", "fsync", S::batched_each, M::each, M::each},
      {"/target", "syncfs", S::batched_file_system, M::file_system, M::file_system},
      {"/target", "", S::batched, M::each, M::file_system},
      {"/target", "Literal", S::batched, M::each, M::file_system},
      {"", "literal", S::batched, M::each, M::file_system},
      {"", "fsync", S::batched, M::each, M::file_system},
      {"", "syncfs", S::batched, M::each, M::file_system},
  };
  const std::string saved_root = root;
  const char *saved = getenv("QUARN_TEST_SYNC");
  // The value is copied because setenv() and unsetenv() may invalidate the string getenv()
  // returned. Afterwards `saved` only tells whether the variable was set at all.
  const std::string saved_value = saved ? saved : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("root \"") + c.root + "\", QUARN_TEST_SYNC " +
                 (c.value ? "\"" + std::string(c.value) + "\"" : "unset"));
    // Only whether the root is empty matters here; choosing a schedule opens nothing, so /target
    // need not exist.
    root = c.root;
    if (c.value)
      setenv("QUARN_TEST_SYNC", c.value, 1);
    else
      unsetenv("QUARN_TEST_SYNC");
    // These expectations do not end the test when they fail, so the loop still reaches the code
    // that restores the root and the environment.
    EXPECT_EQ(flush_schedule(), c.schedule);
    EXPECT_EQ(flush_method_for(255), c.small);
    EXPECT_EQ(flush_method_for(256), c.large);
  }
  root = saved_root;
  // A variable that was unset must be removed again, not set to an empty string.
  if (saved)
    setenv("QUARN_TEST_SYNC", saved_value.c_str(), 1);
  else
    unsetenv("QUARN_TEST_SYNC");
}

}  // namespace
