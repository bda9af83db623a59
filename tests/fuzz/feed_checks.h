#pragma once
// What the feed fuzz targets check on every feed that reads: the conversion into a profile
// and notes works on it in both modes, the profile text is one valid JSON value, every note
// encodes as an event that decodes again, and a nip01 note is valid UTF-8 naming each of its
// imeta URLs in its text.

#include <string>

#include "feeds/event_conversion.h"
#include "feeds/feed.h"
#include "feeds/nip01_conversion.h"
#include "nostr/utf8.h"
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
    const nostr::Event nip01 = feeds::nip01::itemToTextNote(
        kPubkey, "https://feed.example/a/feed.xml", item, nostr::Timestamp::FromUnix(1), 40);
    FUZZ_CHECK(nostr::toValidUtf8(nip01.content) == nip01.content);
    for (const nostr::Tag& tag : nip01.tags) {
      if (tag[0] == "imeta") FUZZ_CHECK(nip01.content.find(tag[1].substr(4)) != std::string::npos);
    }
  }
  const std::string nip01Profile =
      feeds::nip01::feedToSetMetadata(kPubkey, feed, nostr::Timestamp::FromUnix(1),
                                      "https://feed.example/a/feed.xml", "")
          .content;
  auto nip01Array = nostr::parseArrayElements("[" + nip01Profile + "]");
  FUZZ_CHECK(nip01Array.has_value() && nip01Array->size() == 1);
}

}  // namespace tavrin_fuzz
