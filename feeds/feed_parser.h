#pragma once
// The process-wide FeedSource: a feed comes from the feed cache while its entry lives, else it
// is downloaded through the feed client, read, stripped of item contents and cached. Failures
// are never cached.
//
// Holds references to a client and a cache that outlive it, and outlives the downloads it
// started. Safe from many threads at once: downloads run outside the cache's lock, callers that
// miss the same URL at the same time share one download and its result (a list of waiters per
// URL), and the hit and miss counts are atomic. A downloaded body is read on the executor given
// (at once, on the client's thread, by default), so that the client's event thread only moves
// bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "feeds/feed_cache.h"
#include "feeds/feed_reading.h"
#include "feeds/feed_source.h"
#include "feeds/http_fetcher.h"
#include "nostr/thread_annotations.h"

namespace feeds {

class FeedParser final : public FeedSource {
 public:
  FeedParser(HttpFetcher& client, FeedCache& cache, FeedReading reading = {}, Executor reader = {});
  // Waits for requestFeed; never on the client's event thread.
  nostr::Result<std::shared_ptr<const Feed>> parseFeed(const std::string& url) override;
  // A cached feed answers at once, on this thread; otherwise `done` runs on the executor's
  // thread once the feed is read, or with "cancelled" on the thread that cancels.
  PendingHandle requestFeed(const std::string& url, FeedDone done) override;
  std::shared_ptr<const Feed> CachedFeed(const std::string& url) override {
    return cache_.Lookup(url);
  }
  // Requests answered from the cache, and those that had to download.
  uint64_t CacheHits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t CacheMisses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  using Answer = nostr::Result<std::shared_ptr<const Feed>>;
  struct Flight;
  class Waiting;

  std::shared_ptr<Flight> join(const std::string& url, const std::shared_ptr<FeedDone>& waiter,
                               bool& first);
  void download(const std::string& url, const std::shared_ptr<Flight>& flight);
  Answer readAndCache(const std::string& url, nostr::Result<HttpResponse> response);
  void land(const std::string& url, const std::shared_ptr<Flight>& flight, const Answer& answer);
  void leave(const std::string& url, const std::shared_ptr<Flight>& flight,
             const std::shared_ptr<FeedDone>& waiter);

  HttpFetcher& client_;
  FeedCache& cache_;
  const FeedReading reading_;
  const Executor reader_;
  nostr::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace feeds
