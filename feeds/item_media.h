#pragma once
// The media of feed items: what the readers take from enclosures, Media RSS, iTunes and JSON
// Feed fields, and what every item gets once its document is read (the first image of its
// content when the feed names none, its base URL). Stateless; each call works on its arguments.

#include <optional>
#include <string>
#include <string_view>

#include "feeds/feed.h"
#include "feeds/xml_reader.h"
#include "nostr/error.h"

namespace feeds {

// Image, audio or video by a MIME type ("image/png") or, without one, a Media RSS medium;
// nullopt for anything else (a page, a Flash player).
std::optional<FeedMedia::Kind> mediaKindOf(std::string_view type, std::string_view medium = {});

// Adds `media` to the item unless its URL is empty or already there, or the item is full.
void addMedia(FeedItem& item, FeedMedia media);

// An enclosure (RSS enclosure, Atom link rel="enclosure", JSON Feed attachment) of the given
// type and length text, added when the type names an image, sound or video.
void addEnclosure(FeedItem& item, std::string_view url, std::string_view type,
                  std::string_view length);

// Reads the element just opened when it is a Media RSS content, thumbnail or group, or an
// iTunes image, into the item's media; false (the element unread) for any other.
nostr::Result<bool> readMediaElement(XmlReader& reader, FeedItem& item);

// The first <img> with a src in the HTML fragment, as an image.
std::optional<FeedMedia> firstImage(std::string_view html);

// What every item of a read document gets: a Base (the document's own link when no xml:base
// gave one), and the first image of its content, else of its description, when the feed names
// no image; images then come first.
void completeItems(Feed& feed);

// The MIME type known for the file extension of `url`'s path ("image/jpeg" for ".JPG"), else
// empty.
std::string typeOfExtension(std::string_view url);

// A count or size as feeds write it (digits, white space around), 0 when it is none or larger
// than `max`.
uint64_t readCount(std::string_view text, uint64_t max);

}  // namespace feeds
