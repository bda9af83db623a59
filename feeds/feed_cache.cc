/*
 * Each key in the map also has a place in two lists, one ordered by use and one by expiry, and its
 * entry holds both list positions, so moving or removing it needs no search. The public methods
 * take the mutex, sweep out what has expired and then work on the map. Adding or erasing an entry
 * must change all three containers together.
 */
#include "feeds/feed_cache.h"

#include <algorithm>
#include <utility>

namespace feeds {

FeedCache::FeedCache(const nostr::Clock& clock, std::size_t capacity, std::chrono::seconds lifetime)
    : clock_(clock), capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime) {}

std::shared_ptr<const Feed> FeedCache::Lookup(const std::string& url) {
  nostr::MutexLock lock(mutex_);
  sweepExpiredLocked(clock_.Now());
  auto it = entries_.find(url);
  if (it == entries_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.byUse);
  return it->second.feed;
}

void FeedCache::Store(const std::string& url, std::shared_ptr<const Feed> feed) {
  nostr::MutexLock lock(mutex_);
  const auto now = clock_.Now();
  sweepExpiredLocked(now);
  auto it = entries_.find(url);
  if (it == entries_.end()) {
    // The sweep came first, so a live entry goes just when the cache is still full. Capacity is at
    // least 1, so recency_ has a last element here.
    if (entries_.size() >= capacity_) eraseLocked(entries_.find(*recency_.back()));
    it = entries_.emplace(url, Entry{}).first;
    // The lists point at the key inside the map. Rehashing does not move it, so the pointers hold
    // until the entry is erased.
    it->second.byUse = recency_.insert(recency_.begin(), &it->first);
    it->second.byExpiry = expiry_.insert(expiry_.end(), &it->first);
  } else {
    recency_.splice(recency_.begin(), recency_, it->second.byUse);
    expiry_.splice(expiry_.end(), expiry_, it->second.byExpiry);
  }
  it->second.feed = std::move(feed);
  it->second.expires = now + lifetime_;
}

std::size_t FeedCache::size() {
  nostr::MutexLock lock(mutex_);
  sweepExpiredLocked(clock_.Now());
  return entries_.size();
}

void FeedCache::sweepExpiredLocked(std::chrono::steady_clock::time_point now) {
  while (!expiry_.empty()) {
    auto it = entries_.find(*expiry_.front());
    // The front expires soonest, so the first live entry ends the sweep. An entry is still alive
    // at the exact instant of its expiry.
    if (now <= it->second.expires) return;
    eraseLocked(it);
  }
}

void FeedCache::eraseLocked(Map::iterator it) {
  // The list positions are stored in the entry, so they must be used before the map erases it.
  recency_.erase(it->second.byUse);
  expiry_.erase(it->second.byExpiry);
  entries_.erase(it);
}

}  // namespace feeds
