#pragma once
// The parsed feed: the fields of an RSS, Atom or JSON Feed document that tavrin uses.
//
// A Feed handed out by the feed cache is shared by every caller and read-only
// (std::shared_ptr<const Feed>), so any thread may read it without locking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nostr/timestamp.h"

namespace feeds {

// Beyond this many, an item's further media are left out: a note shows a few, not thousands.
inline constexpr std::size_t kMaxItemMedia = 8;

struct FeedImage {
  std::string URL;  // may be empty: a present image without a URL differs from no image
  friend bool operator==(const FeedImage&, const FeedImage&) = default;
};

// An image, sound or video an item names: enclosures, Media RSS, iTunes and JSON Feed images
// and attachments, else the first image of its content. The URL as the feed writes it
// (resolve it against the item's Base).
struct FeedMedia {
  enum class Kind { kImage, kAudio, kVideo };
  Kind kind = Kind::kImage;
  std::string URL;
  std::string type;        // the MIME type the feed gives, else empty
  uint64_t size = 0;       // bytes, 0 when not given
  uint32_t width = 0;      // pixels, 0 when not given
  uint32_t height = 0;
  std::string alt;         // the text the feed gives for it
  friend bool operator==(const FeedMedia&, const FeedMedia&) = default;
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
  // What the item names, in document order, images first; at most kMaxItemMedia.
  std::vector<FeedMedia> Media;
  // Its categories (RSS and Atom) or tags (JSON Feed) as written.
  std::vector<std::string> Categories;
  // What the item's relative URLs resolve against: the xml:base in effect, else the document's
  // own link; may itself be relative (to the feed's URL) or empty.
  std::string Base;
  friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

struct Feed {
  std::string Title;
  std::string Description;
  std::string Link;
  // Link holds the channel's itunes:subtitle, which stands in for a missing link.
  bool LinkFromSubtitle = false;
  std::optional<FeedImage> Image;
  std::optional<nostr::Timestamp> PublishedAt;
  std::vector<FeedItem> Items;
  // The document's xml:base, which its own relative URLs resolve against; may be empty.
  std::string Base;
  friend bool operator==(const Feed&, const Feed&) = default;
};

}  // namespace feeds
