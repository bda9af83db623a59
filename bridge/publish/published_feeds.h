#pragma once
// Which feeds each target relay has had whole (profile, relay list, newest notes), kept in the
// space "published_feeds" as "<feed key> <target URL>" so that a restart queues exactly the
// feeds a target still lacks: those registered while it was away or before publishing was
// turned on, and those whose events were on their way when the program stopped.
// Safe from any thread (the store's space is).

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/state/feed_registry.h"
#include "bridge/state/key_value_store.h"
#include "nostr/error.h"

namespace bridge {

class PublishedFeeds {
 public:
  static nostr::Result<std::unique_ptr<PublishedFeeds>> Open(KeyValueStore& store);

  // Records that `target` has had `feedKey` whole; a failure is logged by the caller's log.
  nostr::Status Mark(const std::string& target, const std::string& feedKey);
  // The registered, unbanned feeds that `target` has not had whole, in registry order.
  std::vector<std::string> Missing(const FeedRegistry& registry, const std::string& target) const;

 private:
  explicit PublishedFeeds(KeyValueSpace& space) : space_(space) {}
  KeyValueSpace& space_;
};

}  // namespace bridge
