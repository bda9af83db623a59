#pragma once
// Reading RSS 0.9x, 2.0 and 1.0 (RDF) documents into a Feed, with the Dublin Core and iTunes
// fallbacks of the field mapping. Keeps all state per call; safe from any thread.

#include "feeds/date_reader.h"
#include "feeds/feed.h"
#include "feeds/xml_reader.h"
#include "nostr/error.h"

namespace feeds {

// Reads the document of `reader`, which stands before the root element (rss or RDF). The error
// is the reader's when the XML is malformed.
nostr::Result<Feed> readRss(XmlReader& reader, const DateRules& dates = {});

}  // namespace feeds
