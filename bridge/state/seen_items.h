#pragma once
// The items of one feed that have been sent already, so that a poll or a push sends only what
// is new. An item is known by its GUID, else its link, else its title and description; the set
// keeps 64-bit digests of those, oldest first, and forgets the oldest beyond a bound that is
// never below twice the feed's current number of items. Plain value; one owner at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/feed.h"

namespace bridge {

uint64_t itemIdentity(const feeds::FeedItem& item);

class SeenItems {
 public:
  static constexpr std::size_t kMinimumBound = 256;

  bool Contains(uint64_t identity) const;
  // Adds `identities` (the items of the copy just read) as the newest, in order, and forgets
  // the oldest beyond max(kMinimumBound, 2 * feedSize).
  void Add(const std::vector<uint64_t>& identities, std::size_t feedSize);
  std::size_t Size() const { return order_.size(); }

  // The stored form: 8 bytes per identity, little-endian, oldest first.
  std::string Encode() const;
  static SeenItems Decode(std::string_view bytes);

 private:
  void rebuildIndex();

  std::vector<uint64_t> order_;   // oldest first
  std::vector<uint64_t> sorted_;  // the same, sorted, for lookups
};

}  // namespace bridge
