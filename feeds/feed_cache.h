#pragma once
// The feed cache: parsed feeds by URL, bounded in size (least recently used go first) and in
// age (an entry lives a fixed time from its last store). Keys are URLs exactly as given.
//
// One per process, owned by whoever builds the feed parser. Safe from any thread: one mutex
// guards the map and both orders, and it is held only while they are read or changed, never
// while a feed downloads. Expired entries are swept from the front of an expiry-ordered list on
// every lookup and store, so no background thread is needed and no lookup sees one.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "feeds/feed.h"
#include "nostr/clock.h"
#include "nostr/thread_annotations.h"

namespace feeds {

class FeedCache {
 public:
  FeedCache(const nostr::Clock& clock, std::size_t capacity = 512,
            std::chrono::seconds lifetime = std::chrono::seconds(1140));
  FeedCache(const FeedCache&) = delete;
  FeedCache& operator=(const FeedCache&) = delete;

  // The feed stored under `url` if it is still alive, else nullptr. A hit counts as a use for
  // the recency order; it does not extend the lifetime.
  std::shared_ptr<const Feed> Lookup(const std::string& url);
  // Stores `feed` under `url`, replacing what was there and restarting its lifetime. When a new
  // key would exceed the capacity, the least recently used entry goes first.
  void Store(const std::string& url, std::shared_ptr<const Feed> feed);
  // Live entries (expired ones are swept first).
  std::size_t size();

 private:
  using KeyList = std::list<const std::string*>;
  struct Entry {
    std::shared_ptr<const Feed> feed;
    std::chrono::steady_clock::time_point expires;
    KeyList::iterator byUse;     // position in recency_
    KeyList::iterator byExpiry;  // position in expiry_
  };
  using Map = std::unordered_map<std::string, Entry>;

  void sweepExpiredLocked(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  void eraseLocked(Map::iterator it) REQUIRES(mutex_);

  const nostr::Clock& clock_;
  const std::size_t capacity_;
  const std::chrono::seconds lifetime_;

  nostr::Mutex mutex_;
  Map entries_ GUARDED_BY(mutex_);
  KeyList recency_ GUARDED_BY(mutex_);  // most recently used first
  KeyList expiry_ GUARDED_BY(mutex_);   // soonest to expire first (lifetimes are equal)
};

}  // namespace feeds
