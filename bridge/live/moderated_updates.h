#pragma once
// New notes on their way to open subscriptions, less the ones an operator banned: a banned
// event is left out of pushes as it is of answers. It counts as sent, so that nobody tries it
// again. Safe from any thread, as the publisher it wraps and the moderation store are.

#include <memory>
#include <utility>

#include "bridge/core/update_publisher.h"
#include "bridge/state/moderation_store.h"

namespace bridge {

class ModeratedUpdates final : public UpdatePublisher {
 public:
  // `moderation` outlives this publisher.
  ModeratedUpdates(std::unique_ptr<UpdatePublisher> inner, const ModerationStore& moderation)
      : inner_(std::move(inner)), moderation_(moderation) {}

  bool Publish(nostr::Event event) override {
    if (moderation_.IsBannedEvent(event.id)) return true;
    return inner_->Publish(std::move(event));
  }

 private:
  const std::unique_ptr<UpdatePublisher> inner_;
  const ModerationStore& moderation_;
};

}  // namespace bridge
