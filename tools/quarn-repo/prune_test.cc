// Tests of which generations "prune" keeps.
#include "prune.h"

#include <gtest/gtest.h>

#include <vector>

namespace repo_tool {

namespace {

// The snapshots must be ascending, as plan_prune walks them from the back; both expected lists are
// ascending too.
struct PruneCase {
  std::vector<uint64_t> snapshots;
  uint64_t current, keep;
  std::vector<uint64_t> kept, pruned;
};

class PlanPrune : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PlanPrune, KeepsTheLastGenerationsUpToTheCurrentOne) {
  const PruneCase &c = GetParam();
  PrunePlan plan = plan_prune(c.snapshots, c.current, c.keep);
  EXPECT_EQ(plan.kept, c.kept);
  EXPECT_EQ(plan.pruned, c.pruned);
}

// Keeping 100 of five generations prunes none. In the last case 10 and 9 lie above current 3 and
// stay without being counted, 3 and 2 use up the keep of 2, and 1 is pruned.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanPrune,
    ::testing::Values(PruneCase{{1, 2, 3, 7, 8}, 8, 2, {7, 8}, {1, 2, 3}},
                      PruneCase{{1, 2, 3, 7, 8}, 8, 1, {8}, {1, 2, 3, 7}},
                      PruneCase{{1, 2, 3, 7, 8}, 8, 5, {1, 2, 3, 7, 8}, {}},
                      PruneCase{{1, 2, 3, 7, 8}, 8, 100, {1, 2, 3, 7, 8}, {}},
                      PruneCase{{5}, 5, 1, {5}, {}},
                      // A snapshot above the current one is newer, not older.
                      PruneCase{{1, 2, 3, 4}, 3, 1, {3, 4}, {1, 2}},
                      PruneCase{{1, 2, 3, 9, 10}, 3, 2, {2, 3, 9, 10}, {1}}));

}  // namespace

}  // namespace repo_tool
