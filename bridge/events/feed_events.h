#pragma once
// The unsigned events of one registered feed under the relay's event policy, with the
// first-seen times of its undated events looked up once per feed, not once per event.
// A value for one query or update pass on one thread; it only reads the shared cached feed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/event_policy.h"
#include "bridge/events/nip05_addresses.h"
#include "bridge/state/first_seen_store.h"
#include "feeds/feed.h"
#include "nostr/event.h"

namespace bridge {

class FeedEvents {
 public:
  // `firstSeen` may be null when the policy keeps no stable times; `nip05`, when not null,
  // gives the profile its NIP-05 address.
  FeedEvents(const EventPolicy& policy, FirstSeenStore* firstSeen, std::string_view author,
             std::string_view feedURL, const feeds::Feed& feed,
             const Nip05Addresses* nip05 = nullptr);

  nostr::Event Profile() const;
  // The note of the feed's item `index`.
  nostr::Event Note(std::size_t index) const;
  // The article of item `index`, when the policy makes articles and the item has one.
  std::optional<nostr::Event> Article(std::size_t index) const;
  // Every article of the feed, one per address ("d" tag): of items sharing one, the newest
  // (of those as new, the lowest id), as a relay keeps addressable events. In item order.
  std::vector<nostr::Event> Articles() const;
  // Whether the profile, or the note of item `index`, takes the time of each call (the policy's
  // StampedEachCall): its created_at above is then only the time it was built.
  bool ProfileStampedEachCall() const;
  bool NoteStampedEachCall(std::size_t index) const;

 private:
  // Whether the item, or the feed, has no date the policy believes.
  bool isUndated(const feeds::FeedItem& item) const;
  bool feedUndated() const;

  const EventPolicy& policy_;
  FirstSeenStore* firstSeen_;
  std::string_view author_;
  std::string_view feedURL_;
  const feeds::Feed& feed_;
  const Nip05Addresses* nip05_;
  nostr::Timestamp now_;  // when the events were asked for, in whole seconds
  std::vector<nostr::Timestamp> itemTimes_;  // per item; empty without stable times
};

}  // namespace bridge
