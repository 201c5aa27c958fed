// Tests of the snapshot cache: which directory names count as generations,
// and what pruning keeps around the recorded generation. Pruning after a real
// update is exercised through the binary in tests/cli/test_cache.py.
#include "repo/snapshot_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using base_test::put_file;
using base_test::TempDir;

// A snapshot directory with its two files.
void snapshot(const TempDir &cache, const std::string &name) {
  ASSERT_EQ(mkdir((cache / name).c_str(), 0755), 0);
  put_file(cache / name + "/index.json", "{}");
  put_file(cache / name + "/index.sig", std::string(128, 'a'));
}

TEST(SnapshotCache, OnlyDecimalDirectoriesAreGenerations) {
  TempDir cache;
  for (const char *name : {"0", "7", "10", "18446744073709551615"}) snapshot(cache, name);
  // Leading zeros, signs, overflow, other characters: never written by update.
  for (const char *name : {"007", "+8", "18446744073709551616", "9a", "current.download"})
    snapshot(cache, name);
  put_file(cache / "11", "a file");
  ASSERT_EQ(symlink("7", (cache / "12").c_str()), 0);
  EXPECT_EQ(cached_generations(cache.path()),
            (std::vector<uint64_t>{0, 7, 10, 18446744073709551615ull}));
  EXPECT_EQ(cached_generations(cache / "missing"), std::vector<uint64_t>{});
  EXPECT_EQ(snapshot_bytes(cache.path(), 7), 130u);
}

TEST(SnapshotCache, PruningKeepsTheNewestAtOrBelowTheRecorded) {
  struct Case {
    std::vector<uint64_t> cached;
    uint64_t recorded;
    std::vector<uint64_t> kept;
  } cases[] = {
      {{1, 2, 3}, 3, {1, 2, 3}},
      {{1, 2, 3, 4, 5}, 5, {3, 4, 5}},
      {{2, 9, 30, 31}, 31, {9, 30, 31}},
      // Above the recorded one: an update cut before its state file.
      {{1, 2, 3, 4, 8, 9, 10}, 4, {2, 3, 4, 8, 9, 10}},
      // The recorded one missing: still nothing at or above it goes.
      {{1, 2, 3, 4, 6}, 5, {2, 3, 4, 6}},
      {{}, 5, {}},
  };
  for (const Case &c : cases) {
    TempDir cache;
    for (uint64_t g : c.cached) snapshot(cache, std::to_string(g));
    prune_snapshots(cache.path(), c.recorded);
    EXPECT_EQ(cached_generations(cache.path()), c.kept) << "recorded " << c.recorded;
  }
}

TEST(SnapshotCache, RemovalLeavesWhatUpdateNeverWrites) {
  TempDir cache;
  snapshot(cache, "3");
  ASSERT_EQ(mkdir((cache / "3/inner").c_str(), 0755), 0);
  EXPECT_FALSE(remove_snapshot(cache.path(), 3));
  EXPECT_EQ(cached_generations(cache.path()), std::vector<uint64_t>{3});
  ASSERT_EQ(rmdir((cache / "3/inner").c_str()), 0);
  EXPECT_TRUE(remove_snapshot(cache.path(), 3));
  EXPECT_EQ(cached_generations(cache.path()), std::vector<uint64_t>{});
}

}  // namespace
