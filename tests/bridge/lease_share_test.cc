// The shares of feed leases among instances (bridge/postgres/lease_share.h): what an instance
// may take, must hand over and asks for, by the feeds in play, the live instances and what it
// holds.

#include "bridge/postgres/lease_share.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(LeaseShare, PlansByFeedsInstancesAndHeld) {
  struct Case {
    const char* what;
    size_t feeds, instances, held;
    LeasePlan plan;  // share, room, handOver, ask
  };
  const Case cases[] = {
      {"alone: every feed", 200, 1, 0, {200, 221, 0, 200}},
      {"first of three, starting", 200, 3, 0, {67, 74, 0, 67}},
      {"first of three, having taken all before the others came", 200, 3, 200, {67, 0, 133, 0}},
      {"at its share", 200, 3, 67, {67, 7, 0, 0}},
      {"in its slack", 200, 3, 72, {67, 2, 5, 0}},
      {"one of two after the third left", 200, 2, 67, {100, 44, 0, 33}},
      {"fewer feeds than instances", 2, 3, 0, {1, 2, 0, 1}},
      {"no feeds", 0, 3, 0, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    const LeasePlan plan = planLeases(c.feeds, c.instances, c.held);
    EXPECT_EQ(plan.share, c.plan.share) << c.what;
    EXPECT_EQ(plan.room, c.plan.room) << c.what;
    EXPECT_EQ(plan.handOver, c.plan.handOver) << c.what;
    EXPECT_EQ(plan.ask, c.plan.ask) << c.what;
  }
}

// The shares add up to every feed, so instances that each take up to their share leave none
// out, and no share is larger than that needs.
TEST(LeaseShare, SharesCoverEveryFeedAndNoMore) {
  for (size_t instances = 1; instances <= 7; ++instances) {
    for (size_t feeds = 1; feeds <= 1000; feeds += 37) {
      const size_t share = planLeases(feeds, instances, 0).share;
      EXPECT_GE(share * instances, feeds) << feeds << " over " << instances;
      EXPECT_LT((share - 1) * instances, feeds) << feeds << " over " << instances;
    }
  }
}

}  // namespace
}  // namespace bridge
