#include "bridge/app/live_cluster.h"

#include "bridge/postgres/postgres_fanout.h"
#include "bridge/postgres/postgres_leases.h"
#include "bridge/postgres/postgres_pool.h"

namespace bridge {

namespace {

// One for lease refreshes, one for publishing and reading stored events.
constexpr size_t kLiveConnections = 2;

}  // namespace

LiveCluster::LiveCluster() = default;
LiveCluster::LiveCluster(LiveCluster&&) noexcept = default;
LiveCluster& LiveCluster::operator=(LiveCluster&&) noexcept = default;
LiveCluster::~LiveCluster() {
  // The publisher's listener and the leases use the pool.
  publisher.reset();
  leases.reset();
}

nostr::Result<LiveCluster> openLiveCluster(const std::string& registryUrl,
                                           std::chrono::seconds leasePeriod,
                                           quobin::EventQueue& updates,
                                           std::function<void(std::string_view)> log) {
  LiveCluster cluster;
  if (registryUrl.empty()) {
    cluster.leases = std::make_unique<SoleOwner>();
    cluster.publisher = std::make_unique<LocalUpdates>(updates);
    return cluster;
  }
  auto pool = PgPool::Open(registryUrl, kLiveConnections);
  if (!pool) return std::unexpected(pool.error());
  cluster.pool = std::move(*pool);
  auto fanOut = PgUpdateFanOut::Start(
      registryUrl, *cluster.pool,
      [&updates](nostr::Event event) { return updates.Put(std::move(event)); }, log);
  if (!fanOut) return std::unexpected(fanOut.error());
  cluster.publisher = std::move(*fanOut);
  cluster.leases = std::make_unique<PgFeedLeases>(
      *cluster.pool, std::chrono::duration_cast<std::chrono::milliseconds>(leasePeriod),
      leaseOwnerName(), std::move(log));
  return cluster;
}

}  // namespace bridge
