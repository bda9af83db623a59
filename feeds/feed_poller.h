#pragma once
// One poll of a feed for the scheduler: a conditional GET with the validators of the last full
// answer; a 304 is reported without any parsing, a full answer is read, stripped of item
// contents and stored in the feed cache in place of what was there (so a query then sees what
// the poll saw). Never throws; every failure is a result.
//
// Holds references to a client and a cache that outlive it; keeps no state of its own, so it is
// safe from many threads at once.

#include <cstdint>
#include <memory>
#include <string>

#include "feeds/conditional_fetcher.h"
#include "feeds/feed.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_hints.h"
#include "feeds/feed_reading.h"

namespace feeds {

enum class PollOutcome { kChanged, kNotModified, kFailed };

struct PollResult {
  PollOutcome outcome = PollOutcome::kFailed;
  long status = 0;                   // the HTTP status; 0 when no answer came
  std::string address;               // the server's address when an answer came ("" unknown)
  std::string error;                 // kFailed: what went wrong
  std::shared_ptr<const Feed> feed;  // kChanged: the feed as now cached
  Validators validators;             // to send next time: the answer's, else those sent
  HttpHints http;                    // of any answer
  DocumentHints document;            // kChanged: the document's hints, hub links from the
                                     // Link header first
};

class FeedPoller {
 public:
  FeedPoller(ConditionalFetcher& client, FeedCache& cache, FeedReading reading = {});
  // `now`: seconds since the Unix epoch, for answers without a Date header.
  PollResult Poll(const std::string& url, const Validators& validators, int64_t now);
  // The cached feed, if any (no download).
  std::shared_ptr<const Feed> Cached(const std::string& url) { return cache_.Lookup(url); }
  // Reads a pushed document as a feed, stripped as a polled one is; not cached.
  static nostr::Result<std::shared_ptr<const Feed>> ReadPushed(std::string_view body,
                                                               const FeedReading& reading = {});

 private:
  ConditionalFetcher& client_;
  FeedCache& cache_;
  const FeedReading reading_;
};

}  // namespace feeds
