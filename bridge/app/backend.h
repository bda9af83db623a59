#pragma once
// Where the state lives, chosen once at start: LMDB in a directory, or PostgreSQL when
// REGISTRY_URL is set. The backend opens the registry (and so every other space) and, for live
// updates, what the feed scheduler needs of the other instances (live_cluster.h). Made and used
// by the relay's Init only.

#include <chrono>
#include <memory>
#include <string>

#include "bridge/app/live_cluster.h"
#include "bridge/core/process_log.h"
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

// `registryUrl` empty: LMDB in `registryDirectory`. `clock` and `log` outlive the backend.
std::unique_ptr<Backend> chooseBackend(const std::string& registryDirectory,
                                       const std::string& registryUrl, const nostr::Clock& clock,
                                       ProcessLog& log);

}  // namespace bridge
