#pragma once
// The relay's side of publishing: which relays a feed's relay list names, and the publisher
// (bridge/publish/) with the source it rebuilds feeds from. FeedRelay makes them in Init;
// main.cc hands in the settings and the dialer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/event_policy.h"
#include "bridge/core/public_url.h"
#include "bridge/publish/feed_publisher.h"
#include "bridge/publish/publish_settings.h"
#include "bridge/publish/publish_source.h"
#include "bridge/publish/published_feeds.h"
#include "bridge/state/feed_registry.h"
#include "nostr/filter.h"

namespace bridge {

class FeedKeys;

// The relays of every feed's relay list and NIP-05 answer: this relay (PUBLIC_URL's ws form)
// and those it publishes to. Empty, so no relay list, in the classic mode and when neither is
// set.
std::vector<std::string> relayListOf(const EventPolicy& policy,
                                     const std::optional<PublicUrl>& publicUrl,
                                     const PublishSettings& publish);

// A filter naming every registered feed that is not banned, for the live updates to keep them
// all fresh.
nostr::Filter everyFeedFilter(const FeedRegistry& registry);

// The publisher, its source and what each target has had; the source and the records outlive
// the targets using them.
struct Publishing {
  Publishing(RegistryPublishSource::Parts parts, const PublishSettings& settings,
             RelayDialer& dialer, std::string authKey, ProcessLog& log, PublishLimits limits,
             std::unique_ptr<PublishedFeeds> records, const FeedRegistry& registry);

  RegistryPublishSource source;
  std::unique_ptr<PublishedFeeds> published;
  FeedPublisher publisher;
};

// Starts publishing to `settings.relays` (none: nullptr), each target first queueing the
// registered feeds it has not had whole. The AUTH key is PUBLISH_AUTH_KEY, else one derived
// from SECRET through `keys`. `parts`, `registry` and `dialer` outlive the result.
nostr::Result<std::unique_ptr<Publishing>> startPublishing(const PublishSettings& settings,
                                                           RegistryPublishSource::Parts parts,
                                                           const FeedRegistry& registry,
                                                           const FeedKeys& keys,
                                                           RelayDialer& dialer, ProcessLog& log,
                                                           Metrics& metrics);

}  // namespace bridge
