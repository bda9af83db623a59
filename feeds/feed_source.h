#pragma once
// How the rest of tavrin sees feeds: parseFeed(url) gives the parsed feed, from the feed cache
// or the network. The bridge depends on this interface only, so its tests can use a fake.
// Implementations are safe to call from many threads at once.

#include <memory>
#include <string>

#include "feeds/feed.h"
#include "nostr/error.h"

namespace feeds {

class FeedSource {
 public:
  virtual ~FeedSource() = default;
  virtual nostr::Result<std::shared_ptr<const Feed>> parseFeed(const std::string& url) = 0;
  // The feed when it is cached now, without downloading; nullptr otherwise.
  virtual std::shared_ptr<const Feed> CachedFeed(const std::string& /*url*/) { return nullptr; }
};

}  // namespace feeds
