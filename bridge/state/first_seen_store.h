#pragma once
// When the relay first saw a feed and each of its undated items, kept so that events without a
// date in the feed get the same created_at, and so the same id, on every query and after a
// restart. Kept in the "first_seen" space of the bridge's key-value store.
//
// Per feed at most kKeptPerFeed items are remembered (more only while one download holds more):
// a feed that invents new identities on every download drops its oldest instead of growing the
// store. Safe from any thread. Two first sightings of one item at the same moment may both write
// their time; the later write is the one kept.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/state/key_value_store.h"
#include "nostr/error.h"
#include "nostr/timestamp.h"

namespace bridge {

class FirstSeenStore {
 public:
  static constexpr std::size_t kKeptPerFeed = 1000;

  // The store in the "first_seen" space of `store`, which must outlive it.
  static nostr::Result<std::unique_ptr<FirstSeenStore>> Open(KeyValueStore& store);
  explicit FirstSeenStore(KeyValueSpace& space) : space_(space) {}

  // The time the feed at `feedURL` was first seen (registered); `now` is recorded when none is.
  nostr::Timestamp FeedTime(std::string_view feedURL, nostr::Timestamp now);
  // For each of `identities` (items of the feed at `feedURL`), the time it was first seen;
  // unknown ones are recorded at `now`. When the store fails, `now` is returned for them.
  std::vector<nostr::Timestamp> ItemTimes(std::string_view feedURL,
                                          const std::vector<std::string>& identities,
                                          nostr::Timestamp now);

 private:
  KeyValueSpace& space_;
};

}  // namespace bridge
