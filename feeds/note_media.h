#pragma once
// The media of a note as clients that render them expect: absolute http(s) URLs, each with a
// NIP-92 imeta tag describing it. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "feeds/feed.h"
#include "nostr/event.h"

namespace feeds {

// `reference` resolved against `base`, itself resolved against `documentURL` (a relative or
// empty base stands for the document's address); `reference` as it stands when either does not
// parse.
std::string absoluteURL(std::string_view documentURL, std::string_view base,
                        std::string_view reference);

// Whether `url` is an absolute http or https URL with a host.
bool isWebURL(std::string_view url);

// A medium of a note: its absolute URL and what the feed says of it.
struct NoteMedium {
  std::string url;
  const FeedMedia* media;
};

// The item's media with absolute web URLs, in its order, each URL once.
std::vector<NoteMedium> noteMedia(const FeedItem& item, std::string_view feedURL);

// The MIME type of a medium: the feed's, lower case, when it is one; else one known for the
// URL's file extension; else empty.
std::string mediaType(const FeedMedia& media, std::string_view url);

// ["imeta", "url …", "m …", "dim WxH", "size …", "alt …"] with the fields known; empty when
// nothing beyond the URL is known (an imeta tag must say more).
nostr::Tag imetaTag(const NoteMedium& medium);

}  // namespace feeds
