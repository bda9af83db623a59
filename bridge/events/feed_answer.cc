#include "bridge/events/feed_answer.h"

#include <utility>

namespace bridge {

FeedAnswer::FeedAnswer(std::shared_ptr<const SignedFeed> feed, EventSigner& signer,
                       std::string privateKeyHex, const nostr::Clock& clock, bool keepStamped)
    : feed_(std::move(feed)),
      signer_(&signer),
      privateKeyHex_(std::move(privateKeyHex)),
      clock_(&clock),
      keepStamped_(keepStamped) {}

nostr::Timestamp FeedAnswer::Time(std::size_t index) {
  if (!feed_->StampedEachCall(index)) return feed_->events[index].created_at;
  timedIndex_ = index;
  timedAt_ = clock_->Wall();
  return timedAt_;
}

const nostr::Event& FeedAnswer::Signed(std::size_t index) {
  const nostr::Event& held = feed_->events[index];
  if (!feed_->StampedEachCall(index)) return held;
  nostr::Event& event = keepStamped_ ? kept_.emplace_back(held) : (scratch_ = held);
  event.created_at = timedIndex_ == index ? timedAt_ : clock_->Wall();
  signer_->SignInMemory(event, privateKeyHex_);
  return event;
}

}  // namespace bridge
