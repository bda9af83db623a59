#pragma once
// Reading Atom 1.0 (and the older 0.3) documents into a Feed: text constructs by their type,
// alternate links, and link and logo targets resolved against xml:base. Keeps all state per
// call; safe from any thread.

#include <string>
#include <string_view>

#include "feeds/date_reader.h"
#include "feeds/feed.h"
#include "feeds/xml_reader.h"
#include "nostr/error.h"

namespace feeds {

// Reads the document of `reader`, which stands before the root element (feed). The error is the
// reader's when the XML is malformed.
nostr::Result<Feed> readAtom(XmlReader& reader, const DateRules& dates = {});

// `reference` resolved against `base` (RFC 3986); `reference` unchanged when `base` is empty or
// not an absolute URL, or when either does not parse.
std::string resolveUrl(std::string_view base, std::string_view reference);

}  // namespace feeds
