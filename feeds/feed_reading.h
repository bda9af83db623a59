#pragma once
// How downloaded feed documents are read and what of them is kept for the cache: one value per
// process, from the event mode, handed to everything that reads feeds for the cache.

#include "feeds/date_reader.h"
#include "feeds/feed.h"

namespace feeds {

struct FeedReading {
  DateRules dates;
  // Items whose description is empty keep their content (notes may fall back to it); all
  // other contents are emptied before caching.
  bool keepContentWithoutDescription = false;
  // Every item keeps its content (the articles are made of it).
  bool keepContents = false;
};

// Empties the item contents that nothing reads, as `reading` says.
inline void dropUnreadContents(Feed& feed, const FeedReading& reading) {
  if (reading.keepContents) return;
  for (FeedItem& item : feed.Items) {
    if (reading.keepContentWithoutDescription && item.Description.empty()) continue;
    item.Content = std::string();
  }
}

}  // namespace feeds
