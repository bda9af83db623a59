#include "bridge/app/live_cluster.h"

#include "bridge/postgres/postgres_pool.h"

namespace bridge {

LiveCluster::LiveCluster() = default;
LiveCluster::LiveCluster(LiveCluster&&) noexcept = default;
LiveCluster& LiveCluster::operator=(LiveCluster&&) noexcept = default;
LiveCluster::~LiveCluster() {
  // The publisher's listener and the leases use the pool.
  publisher.reset();
  leases.reset();
}

}  // namespace bridge
