#pragma once
// How many feed leases one instance may hold among several: its share is the feeds in play
// divided by the live instances, rounded up, and it takes free feeds only up to the share and a
// small slack, so that instances starting one after another do not leave the first with every
// feed. One holding more than its share hands the excess to instances that asked for those
// feeds (they want them and are below their share); one below its share asks. Feeds that only
// one instance wants stay with it whatever its share. Plain arithmetic, apart from the
// database.

#include <cstddef>

namespace bridge {

struct LeasePlan {
  size_t share = 0;     // ceil(feeds / instances)
  size_t room = 0;      // free feeds it may take now: up to share + slack
  size_t handOver = 0;  // leases to hand to instances that asked, at most
  size_t ask = 0;       // leases to ask others for
};

// The slack above the share: a tenth of it and one more, so that a feed or an instance coming
// or going moves few leases.
inline size_t leaseSlack(size_t share) { return 1 + share / 10; }

// `feeds` in play, `instances` live (this one included), `held` by this one.
inline LeasePlan planLeases(size_t feeds, size_t instances, size_t held) {
  LeasePlan plan;
  plan.share = instances == 0 ? feeds : (feeds + instances - 1) / instances;
  const size_t cap = plan.share + leaseSlack(plan.share);
  plan.room = held < cap ? cap - held : 0;
  plan.handOver = held > plan.share ? held - plan.share : 0;
  plan.ask = held < plan.share ? plan.share - held : 0;
  return plan;
}

}  // namespace bridge
