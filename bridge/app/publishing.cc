#include "bridge/app/publishing.h"

#include "bridge/core/feed_keys.h"

namespace bridge {
namespace {

// Derived as a feed's key is, from a name that no feed URL can be (feeds are http or https).
constexpr char kAuthKeyName[] = "tavrin:publish-auth";

}  // namespace

std::vector<std::string> relayListOf(const EventPolicy& policy,
                                     const std::optional<PublicUrl>& publicUrl,
                                     const PublishSettings& publish) {
  std::vector<std::string> relays;
  if (policy.mode != EventMode::kNip01) return relays;
  if (publicUrl) relays.push_back(publicUrl->ws);
  for (const RelayUrl& url : publish.relays) relays.push_back(url.text);
  return relays;
}

nostr::Filter everyFeedFilter(const FeedRegistry& registry) {
  nostr::Filter filter;
  filter.authors.emplace();
  (void)registry.Walk(
      [&filter](std::string_view key, std::string_view) { filter.authors->emplace_back(key); });
  return filter;
}

Publishing::Publishing(RegistryPublishSource::Parts parts, const PublishSettings& settings,
                       RelayDialer& dialer, std::string authKey, ProcessLog& log,
                       PublishLimits limits, std::unique_ptr<PublishedFeeds> records,
                       const FeedRegistry& registry)
    : source(parts),
      published(std::move(records)),
      publisher(
          settings.relays, dialer, source, std::move(authKey), parts.events.policy().strings,
          parts.clock, log, limits,
          [this, &log](const RelayUrl& target, const std::string& feedKey) {
            if (auto marked = published->Mark(target.text, feedKey); !marked) {
              log.Print("publish: cannot record " + feedKey + " as sent to " + target.text + ": " +
                        marked.error().message());
            }
          },
          [this, &registry](const RelayUrl& target) {
            return published->Missing(registry, target.text);
          }) {}

nostr::Result<std::unique_ptr<Publishing>> startPublishing(const PublishSettings& settings,
                                                           RegistryPublishSource::Parts parts,
                                                           const FeedRegistry& registry,
                                                           const FeedKeys& keys,
                                                           RelayDialer& dialer, ProcessLog& log,
                                                           Metrics& metrics) {
  if (settings.relays.empty()) return nullptr;
  auto records = PublishedFeeds::Open(registry.store());
  if (!records) return std::unexpected(records.error());
  parts.backfill = settings.backfill;
  const std::string authKey = settings.authKey.value_or(keys.PrivateKey(kAuthKeyName));
  if (auto pubkey = nostr::publicKeyOf(authKey)) {
    log.Print("publish: to " + std::to_string(settings.relays.size()) + " relays; AUTH as " +
              *pubkey);
  }
  PublishLimits limits;
  limits.maxEventBytes = settings.queueBytes;
  limits.retryMax = settings.retryMax;
  limits.retryMin = std::min(limits.retryMin, limits.retryMax);
  auto publishing = std::make_unique<Publishing>(parts, settings, dialer, authKey, log, limits,
                                                 std::move(*records), registry);
  publishing->publisher.AddMetrics(metrics);
  return publishing;
}

}  // namespace bridge
