#pragma once
// Key, build, sign: what the query store, the update pass, the feed scheduler and the WebSub
// subscriber each do with a registered feed, in one place. Holds references only; safe from
// any thread (its parts are).

#include <string>
#include <string_view>

#include "bridge/core/entity.h"
#include "bridge/core/event_policy.h"
#include "bridge/core/feed_keys.h"
#include "bridge/events/event_signer.h"
#include "bridge/events/feed_events.h"
#include "bridge/state/feed_titles.h"
#include "bridge/state/first_seen_store.h"
#include "feeds/feed.h"
#include "nostr/event.h"

namespace bridge {

class EventMaker {
 public:
  // `firstSeen` is null when the policy keeps no stable times, `nip05` when profiles name no
  // NIP-05 address. All outlive the maker. `titles`, when given, keeps each feed's title as the
  // downloads bring it.
  EventMaker(const FeedKeys& keys, const EventPolicy& policy, FirstSeenStore* firstSeen,
             EventSigner& signer, const Nip05Addresses* nip05 = nullptr,
             FeedTitles* titles = nullptr)
      : keys_(keys),
        policy_(policy),
        firstSeen_(firstSeen),
        signer_(signer),
        nip05_(nip05),
        titles_(titles) {}

  // The key that signs the events of `entity`.
  std::string SigningKey(const Entity& entity) const { return keys_.SigningKey(entity); }
  // The unsigned events of one feed; `author` and `feedURL` must outlive the result.
  FeedEvents Events(std::string_view author, std::string_view feedURL,
                    const feeds::Feed& feed) const {
    // Best effort: a title not kept now is kept at the next download.
    if (titles_ != nullptr) (void)titles_->Note(author, {feed.Title, feed.Link});
    return FeedEvents(policy_, firstSeen_, author, feedURL, feed, nip05_);
  }
  void Sign(nostr::Event& event, std::string_view signingKey) const {
    signer_.Sign(event, signingKey);
  }

  const EventPolicy& policy() const { return policy_; }
  const FeedKeys& keys() const { return keys_; }
  FirstSeenStore* firstSeen() const { return firstSeen_; }
  EventSigner& signer() const { return signer_; }

 private:
  const FeedKeys& keys_;
  const EventPolicy& policy_;
  FirstSeenStore* const firstSeen_;
  EventSigner& signer_;
  const Nip05Addresses* const nip05_;
  FeedTitles* const titles_;
};

}  // namespace bridge
