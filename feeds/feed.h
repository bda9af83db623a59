#pragma once
// The parsed feed: the fields of an RSS, Atom or JSON Feed document that tavrin uses.
//
// A Feed handed out by the feed cache is shared by every caller and read-only
// (std::shared_ptr<const Feed>), so any thread may read it without locking.

#include <optional>
#include <string>
#include <vector>

#include "nostr/timestamp.h"

namespace feeds {

struct FeedImage {
  std::string URL;  // may be empty: a present image without a URL differs from no image
  friend bool operator==(const FeedImage&, const FeedImage&) = default;
};

struct FeedItem {
  std::string Title;
  std::string Description;  // may hold HTML markup
  std::string Content;      // emptied before a feed is cached
  std::string Link;
  std::optional<nostr::Timestamp> PublishedAt;
  std::optional<nostr::Timestamp> UpdatedAt;
  // The item's own identity: RSS guid, Atom id, JSON Feed id. Empty when the feed gives none.
  std::string GUID;
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

struct Feed {
  std::string Title;
  std::string Description;
  std::string Link;
  std::optional<FeedImage> Image;
  std::optional<nostr::Timestamp> PublishedAt;
  std::vector<FeedItem> Items;
  friend bool operator==(const Feed&, const Feed&) = default;
};

}  // namespace feeds
