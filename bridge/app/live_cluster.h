#pragma once
// What live updates need to know of the other instances: with the LMDB registry there are none
// (every feed is ours, events go straight into our update queue); with a PostgreSQL registry,
// feed leases and the NOTIFY fan-out over a small pool of connections of their own, so that
// renewals never wait behind registry traffic.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/core/feed_leases.h"
#include "bridge/core/update_publisher.h"
#include "framework/event_queue.h"
#include "nostr/error.h"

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

// `registryUrl` empty: the lone instance, publishing into `updates`. Otherwise connects to the
// database (whose schema the store has brought up to date) and starts listening.
nostr::Result<LiveCluster> openLiveCluster(const std::string& registryUrl,
                                           std::chrono::seconds leasePeriod,
                                           quobin::EventQueue& updates,
                                           std::function<void(std::string_view)> log);

}  // namespace bridge
