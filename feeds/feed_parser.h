#pragma once
// The process-wide FeedSource: a feed comes from the feed cache while its entry lives, else it
// is downloaded through the feed client, read, stripped of item contents and cached. Failures
// are never cached.
//
// Holds references to a client and a cache that outlive it. Safe from many threads at once:
// downloads run outside the cache's lock, callers that miss the same URL at the same time share
// one download and its result, and the hit and miss counts are atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "feeds/feed_cache.h"
#include "feeds/feed_reading.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"
#include "feeds/single_flight.h"

namespace feeds {

class FeedParser final : public FeedSource {
 public:
  FeedParser(HttpFetcher& client, FeedCache& cache, FeedReading reading = {});
  nostr::Result<std::shared_ptr<const Feed>> parseFeed(const std::string& url) override;
  std::shared_ptr<const Feed> CachedFeed(const std::string& url) override {
    return cache_.Lookup(url);
  }
  // parseFeed calls answered from the cache, and those that had to download.
  uint64_t CacheHits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t CacheMisses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  nostr::Result<std::shared_ptr<const Feed>> downloadAndCache(const std::string& url);
  nostr::Result<Feed> download(const std::string& url);

  HttpFetcher& client_;
  FeedCache& cache_;
  const FeedReading reading_;
  SingleFlight<nostr::Result<std::shared_ptr<const Feed>>> downloads_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace feeds
