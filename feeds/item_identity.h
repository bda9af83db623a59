#pragma once
// What a feed item is known by across downloads: its GUID, else its Link, else its title and
// description together. The one rule for every part that recognises an item again; each keeps
// its own stored form of it (see bridge/state/seen_items.h, feeds/nip01_conversion.h).
// A view into the item; safe from any thread.

#include <string_view>

#include "feeds/feed.h"

namespace feeds {

struct ItemKey {
  enum class By { kGuid, kLink, kText };
  By by;
  std::string_view text;         // the GUID, the Link, or the title
  std::string_view description;  // kText only
};

inline ItemKey itemKeyOf(const FeedItem& item) {
  if (!item.GUID.empty()) return {ItemKey::By::kGuid, item.GUID, {}};
  if (!item.Link.empty()) return {ItemKey::By::kLink, item.Link, {}};
  return {ItemKey::By::kText, item.Title, item.Description};
}

}  // namespace feeds
