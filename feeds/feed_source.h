#pragma once
// How the rest of tavrin sees feeds: parseFeed(url) gives the parsed feed, from the feed cache
// or the network. The bridge depends on this interface only, so its tests can use a fake.
// Implementations are safe to call from many threads at once.

#include <functional>
#include <memory>
#include <string>

#include "feeds/feed.h"
#include "feeds/pending_call.h"
#include "nostr/error.h"

namespace feeds {

using FeedDone = std::function<void(nostr::Result<std::shared_ptr<const Feed>>)>;

class FeedSource {
 public:
  virtual ~FeedSource() = default;
  virtual nostr::Result<std::shared_ptr<const Feed>> parseFeed(const std::string& url) = 0;
  // The feed when it is cached now, without downloading; nullptr otherwise.
  virtual std::shared_ptr<const Feed> CachedFeed(const std::string& /*url*/) { return nullptr; }
  // parseFeed without holding the caller's thread while the feed downloads: `done` runs once
  // with what parseFeed would have returned, at once on this thread when the feed is cached,
  // else on a thread of the source's once it is downloaded and read (keep it short: hand the
  // work on). Cancelling stops the download when no other caller waits for it. The default
  // waits for parseFeed here, for fakes.
  virtual PendingHandle requestFeed(const std::string& url, FeedDone done) {
    done(parseFeed(url));
    return nullptr;
  }
};

}  // namespace feeds
