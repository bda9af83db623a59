#pragma once
// What the feed fuzz targets check on every feed that reads: the conversion into a profile
// and notes works on it, the profile text is one valid JSON value, and every note encodes as
// an event that decodes again.

#include <string>

#include "feeds/event_conversion.h"
#include "feeds/feed.h"
#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavrin_fuzz {

inline void checkConversion(const feeds::Feed& feed) {
  static const std::string kPubkey(64, 'a');
  const std::string profile = feeds::profileContent(feed);
  auto asArray = nostr::parseArrayElements("[" + profile + "]");
  FUZZ_CHECK(asArray.has_value() && asArray->size() == 1);
  for (const feeds::FeedItem& item : feed.Items) {
    const nostr::Event note = feeds::itemToTextNote(kPubkey, item);
    FUZZ_CHECK(
        nostr::decodeEvent(nostr::encodeEvent(note, nostr::EventStrings::kClassic)).has_value());
  }
}

}  // namespace tavrin_fuzz
