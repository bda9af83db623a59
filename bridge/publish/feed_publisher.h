#pragma once
// Publishing every feed to the relays of PUBLISH_RELAYS: one PublishTarget (its own queue,
// thread and connection) per relay. A registration queues the feed whole on every target; a
// new item on its way to subscribers (PublishingUpdates) is queued as one event. The counts
// go to /metrics per target. Queueing never blocks; safe from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/core/prometheus_metrics.h"
#include "bridge/core/update_publisher.h"
#include "bridge/publish/publish_target.h"

namespace bridge {

class FeedPublisher {
 public:
  // Called on a target's thread when it has had a feed whole (PublishTargetParts::published).
  using Published = std::function<void(const RelayUrl& target, const std::string& feedKey)>;

  // One target per `relays` entry, each started at once, first queueing the feeds that
  // `missing` gives for it. All outlive the publisher.
  FeedPublisher(const std::vector<RelayUrl>& relays, RelayDialer& dialer, PublishSource& source,
                std::string authKey, nostr::EventStrings strings, const nostr::Clock& clock,
                ProcessLog& log, PublishLimits limits, Published published = {},
                const std::function<std::vector<std::string>(const RelayUrl&)>& missing = {});
  // Stops every target; what they still held is not kept.
  ~FeedPublisher();

  void FeedRegistered(const std::string& feedKey);
  void NewEvent(const nostr::Event& event);
  // tavrin_publish_{sent,accepted,rejected}_total and tavrin_publish_queued, by target.
  void AddMetrics(Metrics& metrics);

  const std::vector<std::unique_ptr<PublishTarget>>& targets() const { return targets_; }

 private:
  std::vector<std::unique_ptr<PublishTarget>> targets_;
};

// The scheduler's publisher with publishing beside it: what reaches subscribers is queued for
// the target relays too.
class PublishingUpdates final : public UpdatePublisher {
 public:
  PublishingUpdates(std::unique_ptr<UpdatePublisher> inner, FeedPublisher& publisher)
      : inner_(std::move(inner)), publisher_(publisher) {}

  bool Publish(nostr::Event event) override {
    publisher_.NewEvent(event);
    return inner_->Publish(std::move(event));
  }

 private:
  const std::unique_ptr<UpdatePublisher> inner_;
  FeedPublisher& publisher_;
};

}  // namespace bridge
