#pragma once
// From an author key to its registered feed: the registry record and the parsed feed. Shared
// by query answering and the update pass. Safe from any thread.

#include <memory>
#include <optional>
#include <string>

#include "bridge/core/entity.h"
#include "bridge/core/process_log.h"
#include "bridge/state/feed_registry.h"
#include "feeds/feed.h"
#include "feeds/feed_source.h"

namespace bridge {

struct RegisteredFeed {
  Entity entity;
  std::shared_ptr<const feeds::Feed> feed;
};

class FeedLookup {
 public:
  // All outlive the lookup.
  FeedLookup(FeedRegistry& registry, feeds::FeedSource& feeds, ProcessLog& log)
      : registry_(registry), feeds_(feeds), log_(log) {}

  // nullopt when `author` is not a registry key (silently), when its value does not decode, or
  // when its feed cannot be fetched or parsed (both logged).
  std::optional<RegisteredFeed> Find(const std::string& author) const;

  // The two halves of Find, for callers that do not wait for the download: the registry record
  // (nullopt as Find), then the feed through RequestFeed, whose failure LogFeedFailure logs.
  std::optional<Entity> Registered(const std::string& author) const;
  // Registered, with the failure of a registry that could not be read (Is()
  // ErrStorageUnavailable when it is out of reach) apart from no record (nullopt).
  nostr::Result<std::optional<Entity>> FindRecord(const std::string& author) const;
  feeds::PendingHandle RequestFeed(const std::string& url, feeds::FeedDone done) const {
    return feeds_.requestFeed(url, std::move(done));
  }
  void LogFeedFailure(const std::string& url, const nostr::Error& error) const;

 private:
  FeedRegistry& registry_;
  feeds::FeedSource& feeds_;
  ProcessLog& log_;
};

}  // namespace bridge
