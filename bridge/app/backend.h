#pragma once
// Where the state lives, chosen once at start: LMDB in a directory, or PostgreSQL when
// REGISTRY_URL is set. The backend opens the registry (and so every other space) and, for live
// updates, what the feed scheduler needs of the other instances (live_cluster.h). Made and used
// by the relay's Init only.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "bridge/app/live_cluster.h"
#include "bridge/core/process_log.h"
#include "bridge/core/readiness.h"
#include "bridge/state/feed_registry.h"
#include "framework/event_queue.h"
#include "nostr/clock.h"
#include "nostr/error.h"

namespace bridge {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual nostr::Result<std::unique_ptr<FeedRegistry>> OpenRegistry() = 0;
  // The lone instance publishes into `updates`; instances sharing a database hold feed leases
  // and fan events out through it, heard back into `updates`.
  virtual nostr::Result<LiveCluster> OpenLiveCluster(std::chrono::seconds leasePeriod,
                                                     quobin::EventQueue& updates) = 0;
};

// With PostgreSQL: how many connections the instance holds at most (REGISTRY_POOL, from 4), and
// the stop request that ends waiting for the server at start.
struct PostgresStart {
  std::size_t connections = 8;
  std::stop_token stop;
  // Where the listeners say whether they are listening (/healthz/ready); outlives the backend.
  Readiness* readiness = nullptr;
  // With live updates: the queue the fan-out hands what it hears to. Their connections are then
  // opened in one attempt with the registry's, so that no instance holds some while it waits
  // for the others (two such would wait for each other for ever); OpenLiveCluster takes them.
  quobin::EventQueue* liveUpdates = nullptr;
};

// The shares of REGISTRY_POOL: a connection for each listener (the registry's, and with live
// updates the fan-out's), the lease and publishing pool 2 (1 below 6 in all), the rest the
// registry's pool; 8 gives 4 and 2, as before the setting. Without live updates their three
// stay unopened.
struct ConnectionShares {
  std::size_t registry;
  std::size_t live;
};
ConnectionShares connectionShares(std::size_t connections);

// `registryUrl` empty: LMDB in `registryDirectory`. `clock` and `log` outlive the backend.
std::unique_ptr<Backend> chooseBackend(const std::string& registryDirectory,
                                       const std::string& registryUrl, PostgresStart start,
                                       const nostr::Clock& clock, ProcessLog& log);

}  // namespace bridge
