#pragma once
// The two event modes as one constant policy each: how feeds become events, how their texts are
// serialised (and so their ids), how a query orders and windows them, whether undated events get
// stable times, and how the framework answers EVENT messages. The program picks one at start
// from EVENT_MODE and hands it to every part that builds, stores or sends events.

#include <cstddef>
#include <optional>
#include <string_view>

#include "feeds/feed.h"
#include "feeds/feed_reading.h"
#include "feeds/nip01_conversion.h"
#include "framework/relay_contracts.h"
#include "nostr/event.h"

namespace bridge {

// Which events the relay builds and how it answers for them (EVENT_MODE).
enum class EventMode {
  kClassic,  // the default: every byte as it has always been
  kNip01,    // events as NIP-01 clients recompute and show them
};

struct EventPolicy {
  EventMode mode;
  // The string rule of serialisations, ids and JSON forms.
  nostr::EventStrings strings;
  // Reading feed documents: zone abbreviations, which item contents are cached.
  feeds::FeedReading reading;
  // The unsigned profile and notes; `undated` is the created_at of an event the feed gives no
  // date, which the conversion may ignore, as it may the feed's NIP-05 address and the
  // characters a note keeps.
  nostr::Event (*profile)(std::string_view pubkey, const feeds::Feed& feed,
                          nostr::Timestamp undated, std::string_view feedURL,
                          std::string_view nip05);
  nostr::Event (*note)(std::string_view pubkey, std::string_view feedURL,
                       const feeds::FeedItem& item, nostr::Timestamp undated,
                       std::size_t noteLength);
  // The long-form article of an item (nullopt for an item without one), or null when the
  // policy makes no articles (ARTICLES unset).
  std::optional<nostr::Event> (*article)(std::string_view pubkey, std::string_view feedURL,
                                         const feeds::FeedItem& item, nostr::Timestamp undated);
  // Undated events take the time the relay first saw them (kept in the first-seen store), not
  // the time of the call.
  bool stableTimes;
  // A query's events newest first (so a limit keeps the newest), not in feed order.
  bool newestFirst;
  // since and until test the profile and each note alone; otherwise a profile outside them
  // drops the whole feed.
  bool eachEventInWindow;
  // Every EVENT gets an OK, a deletion request without "e" tags included.
  bool answerEveryEvent;
  // Dates before 1970 or more than a day ahead count as none (feeds::nip01::believableDate).
  bool believableDatesOnly;
  // Characters of title and description a note keeps (NOTE_LENGTH), where the notes are cut
  // by characters.
  std::size_t noteLength = feeds::nip01::kNoteLength;

  // Whether an event that the feed gives no date takes the time of each call: it is then stamped
  // and signed for every answer, where every other event is built and signed once per download.
  bool StampedEachCall(bool undated) const { return undated && !stableTimes; }

  // What the framework is told.
  quobin::EventRules rules() const { return {strings, answerEveryEvent}; }

  // `articles` (ARTICLES=on) only in kNip01: the notes then name the articles beside them.
  static const EventPolicy& Of(EventMode mode, bool articles = false);
  // This policy with notes of `characters` characters.
  EventPolicy WithNoteLength(std::size_t characters) const {
    EventPolicy policy = *this;
    policy.noteLength = characters;
    return policy;
  }
};

}  // namespace bridge
