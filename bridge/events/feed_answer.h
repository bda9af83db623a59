#pragma once
// One feed's events as one answer hands them out. An event held signed goes out as it is. One
// stamped at each call gets the clock's time of day when its time is asked for, and its
// signature (from the signature cache, else made now) only when it is sent, so an event outside
// the filter's window or beyond its limit costs no signature.
// A value for one answer on one thread; the held events are shared and only read.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "bridge/events/event_signer.h"
#include "bridge/events/signed_feeds.h"
#include "nostr/clock.h"
#include "nostr/event.h"

namespace bridge {

class FeedAnswer {
 public:
  // With `keepStamped`, the stamped events handed out stay valid while the answer lives (an
  // answer sorted at its end points into them); otherwise each one until the next Signed.
  FeedAnswer(std::shared_ptr<const SignedFeed> feed, EventSigner& signer, std::string privateKeyHex,
             const nostr::Clock& clock, bool keepStamped);

  // The profile, then one note per item, then the articles.
  std::size_t size() const { return feed_->events.size(); }
  // The kind and tags of event `index`, which no answer changes.
  int64_t Kind(std::size_t index) const { return feed_->events[index].kind; }
  const nostr::Tags& Tags(std::size_t index) const { return feed_->events[index].tags; }
  // The created_at of event `index` in this answer.
  nostr::Timestamp Time(std::size_t index);
  // Event `index`, signed, with the time Time(index) just gave it.
  const nostr::Event& Signed(std::size_t index);
  // The feed's signed relay list; null when the relay keeps none.
  const nostr::Event* RelayList() const {
    return feed_->relayList ? &*feed_->relayList : nullptr;
  }

 private:
  std::shared_ptr<const SignedFeed> feed_;
  EventSigner* signer_;
  std::string privateKeyHex_;
  const nostr::Clock* clock_;
  bool keepStamped_;
  std::size_t timedIndex_ = static_cast<std::size_t>(-1);  // the stamped event Time last gave
  nostr::Timestamp timedAt_;
  nostr::Event scratch_;
  std::deque<nostr::Event> kept_;
};

}  // namespace bridge
