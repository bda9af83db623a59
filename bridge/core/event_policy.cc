#include "bridge/core/event_policy.h"

#include "feeds/event_conversion.h"
#include "feeds/nip01_conversion.h"
#include "feeds/nip23_conversion.h"

namespace bridge {
namespace {

// Today's conversion takes the time of the call for an undated event, itself.
nostr::Event classicProfile(std::string_view pubkey, const feeds::Feed& feed, nostr::Timestamp,
                            std::string_view, std::string_view) {
  return feeds::feedToSetMetadata(pubkey, feed);
}

nostr::Event classicNote(std::string_view pubkey, std::string_view, const feeds::FeedItem& item,
                         nostr::Timestamp, std::size_t) {
  return feeds::itemToTextNote(pubkey, item);
}

nostr::Event noteNamingArticle(std::string_view pubkey, std::string_view feedURL,
                               const feeds::FeedItem& item, nostr::Timestamp undated,
                               std::size_t noteLength) {
  nostr::Event note = feeds::nip01::itemToTextNote(pubkey, feedURL, item, undated, noteLength);
  feeds::nip23::nameArticle(note, pubkey, item);
  return note;
}

std::optional<nostr::Event> article(std::string_view pubkey, std::string_view feedURL,
                                    const feeds::FeedItem& item, nostr::Timestamp undated) {
  return feeds::nip23::itemToArticle(pubkey, feedURL, item, undated);
}

constexpr EventPolicy kClassic{
    .mode = EventMode::kClassic,
    .strings = nostr::EventStrings::kClassic,
    .reading = {},
    .profile = classicProfile,
    .note = classicNote,
    .article = nullptr,
    .stableTimes = false,
    .newestFirst = false,
    .eachEventInWindow = false,
    .answerEveryEvent = false,
    .believableDatesOnly = false,
};

constexpr EventPolicy kNip01{
    .mode = EventMode::kNip01,
    .strings = nostr::EventStrings::kNip01,
    .reading = {.dates = {.northAmericanZones = true, .anyCaseZones = true, .comments = true},
                .keepContentWithoutDescription = true},
    .profile = feeds::nip01::feedToSetMetadata,
    .note = feeds::nip01::itemToTextNote,
    .article = nullptr,
    .stableTimes = true,
    .newestFirst = true,
    .eachEventInWindow = true,
    .answerEveryEvent = true,
    .believableDatesOnly = true,
};

// nip01 with articles: every content is kept for them.
constexpr EventPolicy kNip01Articles{
    .mode = EventMode::kNip01,
    .strings = nostr::EventStrings::kNip01,
    .reading = {.dates = {.northAmericanZones = true, .anyCaseZones = true, .comments = true},
                .keepContentWithoutDescription = true,
                .keepContents = true},
    .profile = feeds::nip01::feedToSetMetadata,
    .note = noteNamingArticle,
    .article = article,
    .stableTimes = true,
    .newestFirst = true,
    .eachEventInWindow = true,
    .answerEveryEvent = true,
    .believableDatesOnly = true,
};

}  // namespace

const EventPolicy& EventPolicy::Of(EventMode mode, bool articles) {
  if (mode != EventMode::kNip01) return kClassic;
  return articles ? kNip01Articles : kNip01;
}

}  // namespace bridge
