#pragma once
// A whole feed as publishing sends it, from the registry and the feed cache: the profile, the
// relay list and the `backfill` newest notes, signed as answers are (SignedFeeds), without the
// notes an operator banned. Nothing for a feed that is not registered, hidden (banned) or
// cannot be fetched. Safe from any thread; Find may download the feed.

#include <cstddef>

#include "bridge/events/event_maker.h"
#include "bridge/events/feed_lookup.h"
#include "bridge/events/signed_feeds.h"
#include "bridge/publish/publish_target.h"
#include "bridge/state/moderation_store.h"
#include "nostr/clock.h"

namespace bridge {

class RegistryPublishSource final : public PublishSource {
 public:
  struct Parts {
    const FeedLookup& lookup;
    SignedFeeds& signedFeeds;
    const EventMaker& events;
    const nostr::Clock& clock;
    const ModerationStore* moderation = nullptr;
    std::size_t backfill = 20;
  };
  explicit RegistryPublishSource(Parts parts) : parts_(parts) {}

  std::vector<nostr::Event> FeedEvents(const std::string& feedKey) override;

 private:
  const Parts parts_;
};

}  // namespace bridge
