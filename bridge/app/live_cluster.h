#pragma once
// What live updates need to know of the other instances: with the LMDB registry there are none
// (every feed is ours, events go straight into our update queue); with a PostgreSQL registry,
// feed leases and the NOTIFY fan-out over a small pool of connections of their own, so that
// renewals never wait behind registry traffic. The backend (backend.h) opens it.

#include <chrono>
#include <memory>

#include "bridge/core/feed_leases.h"
#include "bridge/core/update_publisher.h"

namespace bridge {

class PgPool;

struct LiveCluster {
  std::unique_ptr<PgPool> pool;  // PostgreSQL only; outlives the two below
  std::unique_ptr<FeedLeases> leases;
  std::unique_ptr<UpdatePublisher> publisher;

  LiveCluster();
  LiveCluster(LiveCluster&&) noexcept;
  LiveCluster& operator=(LiveCluster&&) noexcept;
  ~LiveCluster();
};

}  // namespace bridge
