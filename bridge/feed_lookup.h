#pragma once
// From an author key to its registered feed: the registry record and the parsed feed. Shared
// by query answering and the update pass. Safe from any thread.

#include <memory>
#include <optional>
#include <string>

#include "bridge/entity.h"
#include "feeds/feed.h"

namespace bridge {

class Relay;

struct RegisteredFeed {
  Entity entity;
  std::shared_ptr<const feeds::Feed> feed;
};

// nullopt when `author` is not a registry key (silently), when its value does not decode, or
// when its feed cannot be fetched or parsed (both logged).
std::optional<RegisteredFeed> lookupFeed(Relay& relay, const std::string& author);

}  // namespace bridge
