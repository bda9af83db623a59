#include "bridge/core/event_policy.h"

#include "feeds/event_conversion.h"
#include "feeds/nip01_conversion.h"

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

constexpr EventPolicy kClassic{
    .mode = EventMode::kClassic,
    .strings = nostr::EventStrings::kClassic,
    .reading = {},
    .profile = classicProfile,
    .note = classicNote,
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
    .stableTimes = true,
    .newestFirst = true,
    .eachEventInWindow = true,
    .answerEveryEvent = true,
    .believableDatesOnly = true,
};

}  // namespace

const EventPolicy& EventPolicy::Of(EventMode mode) {
  return mode == EventMode::kNip01 ? kNip01 : kClassic;
}

}  // namespace bridge
