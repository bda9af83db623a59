#include "bridge/state/seen_items.h"

#include <algorithm>
#include <unordered_set>

#include "feeds/item_identity.h"
#include "nostr/sha256.h"

namespace bridge {

uint64_t itemIdentity(const feeds::FeedItem& item) {
  // The leading letter keeps a link from ever matching a GUID of the same text.
  const feeds::ItemKey key = feeds::itemKeyOf(item);
  nostr::Sha256Digest digest;
  switch (key.by) {
    case feeds::ItemKey::By::kGuid:
      digest = nostr::sha256({"g", key.text});
      break;
    case feeds::ItemKey::By::kLink:
      digest = nostr::sha256({"l", key.text});
      break;
    case feeds::ItemKey::By::kText: {
      const char separator = '\0';
      digest = nostr::sha256({"t", key.text, std::string_view(&separator, 1), key.description});
      break;
    }
  }
  uint64_t identity = 0;
  for (int i = 0; i < 8; ++i) identity = (identity << 8) | digest[i];
  return identity;
}

bool SeenItems::Contains(uint64_t identity) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), identity);
}

void SeenItems::Add(const std::vector<uint64_t>& identities, std::size_t feedSize) {
  // Items still in the feed move to the newest end, so the bound forgets only items that left.
  const std::unordered_set<uint64_t> current(identities.begin(), identities.end());
  std::erase_if(order_, [&current](uint64_t identity) { return current.contains(identity); });
  std::unordered_set<uint64_t> appended;
  for (uint64_t identity : identities) {
    if (appended.insert(identity).second) order_.push_back(identity);
  }
  const std::size_t bound = std::max(kMinimumBound, 2 * feedSize);
  if (order_.size() > bound) order_.erase(order_.begin(), order_.end() - bound);
  rebuildIndex();
}

void SeenItems::rebuildIndex() {
  sorted_ = order_;
  std::sort(sorted_.begin(), sorted_.end());
}

std::string SeenItems::Encode() const {
  std::string bytes;
  bytes.reserve(order_.size() * 8);
  for (uint64_t identity : order_) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((identity >> (8 * i)) & 0xff));
  }
  return bytes;
}

SeenItems SeenItems::Decode(std::string_view bytes) {
  SeenItems seen;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    uint64_t identity = 0;
    for (int i = 7; i >= 0; --i) {
      identity = (identity << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    seen.order_.push_back(identity);
  }
  seen.rebuildIndex();
  return seen;
}

}  // namespace bridge
